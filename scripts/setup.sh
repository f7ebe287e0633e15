#!/usr/bin/env bash
# Installs everything the builds and tests need on a fresh Debian 12 machine.
# Safe to run again. Installing needs root: from a root shell it just runs;
# as another user it asks sudo for root, and where there is no sudo (a
# minimal Debian has none) it says how to run it as root. It writes nothing
# into the checkout, so the builds that follow stay the user's own.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" -ne 0 ]; then
  self=$(readlink -f "$0")
  if command -v sudo >/dev/null; then
    echo "setup.sh: installing packages as root through sudo"
    exec sudo bash "$self" "$@"
  fi
  echo "setup.sh: installing packages needs root and there is no sudo here; run it as root: su -c $(printf %q "$0")" >&2
  exit 1
fi
dpkg --add-architecture i386
# Another apt (a fresh machine's first automatic updates, a second setup) may
# hold dpkg's lock for a while: wait for it rather than fail. The package
# lists' lock takes no timeout, so the update is tried again a few times.
apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }
for try in 1 2 3 4 5 6 7 8 9 10 11 12; do
  apt_get update -q && break
  [ "$try" -lt 12 ] || exit 1
  echo "setup.sh: apt-get update failed; trying again in 10 s" >&2
  sleep 10
done
apt_get install -y -q --no-install-recommends \
  build-essential cmake pkg-config \
  libgtest-dev libgmock-dev googletest libcli11-dev nlohmann-json3-dev \
  zlib1g-dev liblzma-dev libzstd-dev libbz2-dev liburing-dev libssl-dev \
  gzip xz-utils bzip2 zstd lz4 zip scdoc bash-completion man-db dpkg-dev \
  file lintian \
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64 \
  xvfb xauth xdotool imagemagick icoutils fonts-wqy-microhei \
  util-linux e2fsprogs coreutils procps time python3
apt_get install -y -q wine wine32:i386 wine64
