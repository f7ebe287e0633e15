#!/usr/bin/env bash
# Tests of the real Tavorin window under Wine on a virtual X display.
#
# A fresh Wine prefix under build/, one X server and one warm Wine server for
# the whole suite; traps stop both whatever happens. The harness program
# (Harness.cpp) plays the operator from another process; the pictures of the
# main dialog and the About box are taken from the display.
#
# Wine answers no disk request, so whole runs use Tavorin-simcard.exe, the
# real program over a simulated card reader whose card is a sparse card
# image here; what the runs leave on the card is checked from Linux
# (check_card.py) against the command-line fuser on the same layout.
#
# Environment:
#   TAVORIN_WIN32_BUILD   build tree of the i686 program (default build/win32-i686)
#   TAVORIN_CLI           the command-line fuser (default build/native/cli/tavorin)
#   TAVORIN_WINE_WORK     scratch directory, emptied first (default build/wine-tests)
#   TAVORIN_SHOTS_TO_DOCS 1: also copy the pictures to docs/
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# Relative paths are taken from the current directory; Wine wants absolute ones.
absolute() { case $1 in /*) printf '%s' "$1" ;; *) printf '%s/%s' "$PWD" "$1" ;; esac; }
build=$(absolute "${TAVORIN_WIN32_BUILD:-$root/build/win32-i686}")
work=$(absolute "${TAVORIN_WINE_WORK:-$root/build/wine-tests}")
exe=$build/app/Tavorin.exe
harness=$build/tests/wine/tavorin-wine-harness.exe
simexe=$build/tests/wine/Tavorin-simcard.exe
tavorin=$(absolute "${TAVORIN_CLI:-$root/build/native/cli/tavorin}")
for f in "$exe" "$harness" "$simexe" "$tavorin"; do
  [ -f "$f" ] || { echo "missing $f (run scripts/build.sh first)"; exit 1; }
done

rm -rf "$work"
mkdir -p "$work/shots" "$work/simcard"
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
# The simulated card's images also as drive D:, so the picture of a run
# shows short paths. A drive link must exist before the server starts.
wineserver -w
ln -s "$work/simcard" "$WINEPREFIX/dosdevices/d:"
wineserver -p
wine cmd /c exit >>"$work/wineboot.log" 2>&1

failures=0
echo "-- Tavorin.exe"
wine "$harness" suite "$(winpath "$exe")" >"$work/suite.log" 2>&1 || failures=$?
tr -d '\r' <"$work/suite.log"

# ---- Whole runs over the simulated card -----------------------------------
sc=$work/simcard
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }

# The simulated card must never reach the program operators get.
if strings -el "$exe" | grep -q TAVORIN_SIMCARD; then
  fail "Tavorin.exe contains the simulated card"
fi
strings -el "$simexe" | grep -q TAVORIN_SIMCARD ||
  fail "the simulated-card check finds nothing in Tavorin-simcard.exe either"

# Images whose every sector names its image and place; sizes end inside a
# sector so that the size tags and the last sectors are tested too.
. "$root/scripts/lib/images.sh"
make_image "$sc/u-boot-movi.bin" "SD BOOT LOADER" 300001
make_image "$sc/zImage" "KERNEL" 2000037
make_image "$sc/root-qtopia.img" "ROOT FILE SYSTEM" 1048577
make_image "$sc/u-boot.bin" "NAND BOOT LOADER" 200000
images=("$sc/u-boot-movi.bin" "$sc/zImage" "$sc/root-qtopia.img" "$sc/u-boot.bin")
win_images=()
for f in "${images[@]}"; do win_images+=("$(winpath "$f")"); done
slots=(--boot-loader "${images[0]}" --kernel "${images[1]}"
       --rootfs "${images[2]}" --nand-boot-loader "${images[3]}")

# Accepted cards: card image, sectors, letter, what the disk says it is.
# Above 4194304 sectors the end-relative slots move down by 1024 sectors.
echo "-- Tavorin-simcard.exe"
while read -r name sectors letter device; do
  card=$sc/$name
  truncate -s $((sectors * 512)) "$card"
  if ! wine "$harness" fuse "$(winpath "$simexe")" "$(winpath "$card")" "$letter" \
      "$device" "$(winpath "$card.fields")" "${win_images[@]}" \
      </dev/null >"$card.log" 2>&1; then
    fail "whole run on $name over a $device: $(tr -d '\r' <"$card.log" | tail -1)"
    continue
  fi
  truncate -s $((sectors * 512)) "$card.cli"
  if ! "$tavorin" fuse --card "$card.cli" "${slots[@]}" --yes </dev/null >>"$card.log" 2>&1 ||
     ! "$tavorin" plan --card "$card.cli" "${slots[@]}" --json >"$card.plan" 2>>"$card.log"; then
    fail "the command-line fuser on $name: see $card.log"
    continue
  fi
  if python3 "$root/tests/wine/check_card.py" fused "$card" "$card.fields" "$letter" \
      "$card.plan" "$card.cli" >"$card.check" 2>&1; then
    echo "ok    whole run on $name ($sectors sectors, drive $letter, $device)"
  else
    fail "whole run on $name over a $device: $(cat "$card.check")"
  fi
done <<'CASES'
card-sd.img 3900000 G usb-reader
card-hc.img 7744512 Z sd-reader
card-scsi.img 3900000 E scsi-reader
CASES

# A run on a card of about 10 MB/s (the root file system 64 MiB, every 2 MiB
# transfer 200 ms longer), watched while it writes: the window answers
# every poll within 100 ms, refuses to close, shows its progress, holds a
# media notice sent during the run until after it while the run goes on,
# gives the focus back, and is pictured at 30%. The picture is taken here when
# the harness hands over the window's rectangle.
card=$sc/card-watch.img
make_image "$sc/root-large.img" "ROOT FILE SYSTEM" 67108865
watch_images=('D:\u-boot-movi.bin' 'D:\zImage' 'D:\root-large.img' 'D:\u-boot.bin')
truncate -s $((3900000 * 512)) "$card"
request=$work/shots/running.rect
(
  for _ in $(seq 1200); do
    if [ -f "$request" ]; then
      read -r x y w h <"$request"
      import -window root -crop "${w}x${h}+${x}+${y}" +repage "$work/shots/running.png" \
        2>>"$work/shots.log"
      touch "$request.taken"
      break
    fi
    sleep 0.05
  done
) &
picture_pid=$!
if ! wine "$harness" watch "$(winpath "$simexe")" "$(winpath "$card")" G usb-reader \
    "$(winpath "$card.fields")" 200 "$(winpath "$request")" "${watch_images[@]}" \
    </dev/null >"$card.log" 2>&1; then
  fail "watched run: $(tr -d '\r' <"$card.log" | tail -1)"
else
  tr -d '\r' <"$card.log" | grep '^      ' || true
  truncate -s $((3900000 * 512)) "$card.cli"
  watch_slots=(--boot-loader "${images[0]}" --kernel "${images[1]}"
               --rootfs "$sc/root-large.img" --nand-boot-loader "${images[3]}")
  if ! "$tavorin" fuse --card "$card.cli" "${watch_slots[@]}" --yes </dev/null >>"$card.log" 2>&1 ||
     ! "$tavorin" plan --card "$card.cli" "${watch_slots[@]}" --json >"$card.plan" 2>>"$card.log"; then
    fail "the command-line fuser on the watched card: see $card.log"
  elif python3 "$root/tests/wine/check_card.py" fused "$card" "$card.fields" G \
      "$card.plan" "$card.cli" >"$card.check" 2>&1; then
    echo "ok    watched run at 10 MB/s: answers, refuses to close, shows its progress, holds a notice, writes as tavorin"
  else
    fail "watched run: $(cat "$card.check")"
  fi
fi
kill "$picture_pid" 2>/dev/null || true
wait "$picture_pid" 2>/dev/null || true
[ -f "$work/shots/running.png" ] || fail "no picture of the running window"

# Refused disks: letter, what the disk says it is, and the one box the run
# shows, which names the drive chosen. The run must write nothing, so each
# card is checked to be all zeros still.
while IFS='|' read -r letter device message; do
  card=$sc/refused-$device.img
  truncate -s $((3900000 * 512)) "$card"
  if ! wine "$harness" refuse "$(winpath "$simexe")" "$(winpath "$card")" "$letter" \
      "$device" "$message" "${win_images[@]}" </dev/null >"$card.log" 2>&1; then
    fail "refusal: $device on $letter: $(tr -d '\r' <"$card.log" | tail -1)"
  elif ! python3 "$root/tests/wine/check_card.py" untouched "$card" >"$card.check" 2>&1; then
    fail "refusal: $device on $letter wrote to the card: $(cat "$card.check")"
  else
    echo "ok    refusal: $device on $letter"
  fi
done <<'CASES'
G|fixed-disk|Drive G: is not a removable SD/MMC card; nothing was written
K|usb-disk|Drive K: is not a removable SD/MMC card; nothing was written
Z|silent|Can not tell whether drive Z: is an SD/MMC card; nothing was written
E|empty-reader|There is no card in drive E:; nothing was written
G|system-card|Drive G: is on the disk that holds Windows; nothing was written
CASES

# A start sector typed with spaces in it: the run stops at that text after
# identifying the card and before writing anything.
card=$sc/refused-sector.img
truncate -s $((3900000 * 512)) "$card"
message='Sector of the root file system must be a whole number (digits only, at most 4294967295), not "3 600 000"; nothing was written'
if ! wine "$harness" refuse "$(winpath "$simexe")" "$(winpath "$card")" G usb-reader \
    "$message" "${win_images[@]}" "3 600 000" </dev/null >"$card.log" 2>&1; then
  fail "typed sector \"3 600 000\": $(tr -d '\r' <"$card.log" | tail -1)"
elif ! python3 "$root/tests/wine/check_card.py" untouched "$card" >"$card.check" 2>&1; then
  fail "typed sector \"3 600 000\" wrote to the card: $(cat "$card.check")"
else
  echo "ok    refusal: typed sector \"3 600 000\""
fi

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
  [ -f "$work/shots/running.png" ] && cp "$work/shots/running.png" "$root/docs/main-dialog-running.png"
fi

if [ "$failures" -ne 0 ]; then
  echo "Wine suite: $failures failure(s); logs in $work"
  exit 1
fi
echo "Wine suite: all passed"
