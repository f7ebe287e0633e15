#!/usr/bin/env bash
# Tests of the real Tavorin window under Wine on a virtual X display.
#
# A fresh Wine prefix under build/, one X server and one warm Wine server for
# the whole suite; traps stop both whatever happens. The harness program
# (Harness.cpp) plays the operator from another process; the pictures of the
# main dialog and the About box are taken from the display.
#
# Environment:
#   TAVORIN_WIN32_BUILD   build tree of the i686 program (default build/win32-i686)
#   TAVORIN_SHOTS_TO_DOCS 1: also copy the pictures to docs/
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TAVORIN_WIN32_BUILD:-$root/build/win32-i686}
work=$root/build/wine-tests
exe=$build/app/Tavorin.exe
harness=$build/tests/wine/tavorin-wine-harness.exe
for f in "$exe" "$harness"; do
  [ -f "$f" ] || { echo "missing $f (run scripts/build.sh first)"; exit 1; }
done

rm -rf "$work"
mkdir -p "$work/shots"
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

display=90
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do
  display=$((display + 1))
done
xvfb_pid=
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT INT TERM
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"

winpath() { printf 'Z:%s' "${1//\//\\}"; }

# A fresh prefix. Without a window manager Wine waits whenever a window
# closes unless it manages its windows itself.
wineboot -i >"$work/wineboot.log" 2>&1
cat >"$work/settings.reg" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"
REG
wine regedit /S "$(winpath "$work/settings.reg")" >>"$work/wineboot.log" 2>&1
wineserver -w
wineserver -p
wine cmd /c exit >>"$work/wineboot.log" 2>&1

failures=0
echo "-- Tavorin.exe"
wine "$harness" suite "$(winpath "$exe")" >"$work/suite.log" 2>&1 || failures=$?
tr -d '\r' <"$work/suite.log"

# Pictures of the main dialog and of the About box. The Chinese change
# history needs a CJK font (scripts/setup.sh installs one): the About box is
# drawn with it in place of the dialog font, the main dialog as it is.
cat >"$work/cjk.reg" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes]
"MS Shell Dlg"="WenQuanYi Micro Hei"
REG
for what in main about; do
  if [ "$what" = about ]; then
    wine regedit /S "$(winpath "$work/cjk.reg")" >>"$work/wineboot.log" 2>&1
  fi
  # The harness prints the main dialog's rectangle: x y width height.
  if wine "$harness" show "$what" "$(winpath "$exe")" >"$work/show-$what.log" 2>&1; then
    read -r x y w h < <(tr -d '\r' <"$work/show-$what.log" | tail -1)
    import -window root -crop "${w}x${h}+${x}+${y}" +repage "$work/shots/$what.png" \
      2>>"$work/shots.log" || { echo "FAIL  picture of $what"; failures=$((failures + 1)); }
  else
    echo "FAIL  picture of $what"; failures=$((failures + 1))
  fi
  wine "$harness" close >>"$work/show-$what.log" 2>&1 || true
done
if [ "${TAVORIN_SHOTS_TO_DOCS:-0}" = 1 ]; then
  mkdir -p "$root/docs"
  cp "$work/shots/main.png" "$root/docs/main-dialog.png"
  cp "$work/shots/about.png" "$root/docs/about-box.png"
fi

if [ "$failures" -ne 0 ]; then
  echo "Wine suite: $failures failure(s); logs in $work"
  exit 1
fi
echo "Wine suite: all passed"
