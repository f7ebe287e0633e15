#!/usr/bin/env bash
# Installs everything the builds and tests need on a fresh Debian 12 machine.
# Run as root (or through sudo). Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E "$0" "$@"
fi
dpkg --add-architecture i386
apt-get update -q
apt-get install -y -q --no-install-recommends \
  build-essential cmake pkg-config \
  libgtest-dev libgmock-dev googletest libcli11-dev nlohmann-json3-dev \
  zlib1g-dev liblzma-dev libzstd-dev libbz2-dev liburing-dev libssl-dev \
  gzip xz-utils bzip2 zstd scdoc bash-completion man-db dpkg-dev file \
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64 \
  xvfb xauth xdotool imagemagick icoutils fonts-wqy-microhei \
  util-linux e2fsprogs coreutils procps time python3
apt-get install -y -q wine wine32:i386 wine64
