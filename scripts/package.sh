#!/usr/bin/env bash
# Builds the packages into build/packages/ with CPack:
#   tavorin_VERSION_ARCH.deb       tavorin, its manual page and bash completion
#                                  (dependencies found by dpkg-shlibdeps)
#   Tavorin-VERSION-windows.zip    Tavorin.exe for i686 and x86-64, README.txt
# The version is the project's (CMakeLists.txt, project(VERSION ...)).
# Builds what is missing first (scripts/build.sh); run after scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/owner.sh
keep_build_with_owner

scripts/build.sh >/dev/null
out=$PWD/build/packages
rm -rf "$out"
mkdir -p "$out"

# CPack stages under the output folder; only the packages stay there.
cpack --config build/native/CPackConfig.cmake -B "$out"
# Both Windows trees go into one zip, each installing its own folder.
projects="$PWD/build/win32-i686;Tavorin;windows;/;$PWD/build/win32-x86_64;Tavorin;windows;/"
cpack --config build/win32-x86_64/CPackConfig.cmake -B "$out" \
  -D CPACK_INSTALL_CMAKE_PROJECTS="$projects"
rm -rf "$out/_CPack_Packages"

echo "== build/packages"
ls -l "$out"
