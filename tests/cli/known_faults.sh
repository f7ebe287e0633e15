#!/usr/bin/env bash
# Faults of tavorin found by trying it as a careful, adversarial user would,
# and not fixed yet: each case prints FAIL while the fault is there and ok
# once it is gone. Not run by ctest (it would stay red until the fixes land);
# move each case into loop_devices.sh (or a native test) with its fix.
# Root only; every loop device, mount, swap area and namespace made here is
# undone on any exit. Exits 77 (skipped) when not root.
set -uo pipefail
tavorin=$(realpath "${1:?usage: known_faults.sh PATH-TO-TAVORIN}")

if [ "$(id -u)" -ne 0 ] || ! command -v losetup >/dev/null; then
  echo "skipped: needs root and losetup"; exit 77
fi

work=$(mktemp -d /tmp/tavorin-faults.XXXXXX)
loops=()
swaps=()
holder=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  for s in "${swaps[@]}"; do swapoff "$s" 2>/dev/null; done
  awk -v w="$work" 'index($2, w) == 1 { print $2 }' /proc/mounts | xargs -r -n1 umount 2>/dev/null
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
attach() { attached=$(losetup -f --show "$1") || { echo "skipped: cannot attach"; exit 77; }; loops+=("$attached"); }
failures=0
verdict() { # name, then the test command: ok when it succeeds
  local name=$1; shift
  if "$@"; then echo "ok: $name"; else echo "FAIL: $name"; failures=$((failures + 1)); fi
}
unchanged() { cmp -s "$1" "$2"; }

cd "$work"
head -c 100 /dev/urandom >tiny.bin

# A loop device over the card file serves as swap: the kernel holds it
# exclusively, but nothing in mountinfo or /proc/*/fd shows it.
truncate -s 64M swap.img; chmod 600 swap.img; mkswap -q swap.img >/dev/null 2>&1 || mkswap swap.img >/dev/null
attach swap.img; swaploop=$attached
if swapon "$swaploop"; then
  swaps+=("$swaploop")
  cp swap.img swap.before
  "$tavorin" fuse --card swap.img --rootfs tiny.bin --rootfs-sector 100 --yes >/dev/null 2>&1
  rc=$?
  verdict "card file under a loop device in use as swap is refused (exit $rc)" \
    test "$rc" -eq 2
  verdict "card file under a swap loop device is left alone" unchanged swap.img swap.before
fi

# A loop device over the card file mounted in another mount namespace: the
# mount holds the loop device exclusively, but tavorin's mountinfo lacks it.
if command -v unshare >/dev/null; then
  truncate -s 64M ns.img
  mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 ns.img
  attach ns.img; nsloop=$attached
  attach "$nsloop"; stacked=$attached
  mkdir ns.mnt
  unshare -m --propagation private sh -c "mount $nsloop $work/ns.mnt && exec sleep 600" &
  holder=$!
  sleep 1
  cp ns.img ns.before
  for card in ns.img "$stacked"; do
    "$tavorin" fuse --card "$card" --rootfs tiny.bin --rootfs-sector 2 --yes >/dev/null 2>&1
    rc=$?
    verdict "$card over a loop device mounted in another namespace is refused (exit $rc)" \
      test "$rc" -eq 2
  done
  verdict "the file system mounted in another namespace is left alone" unchanged ns.img ns.before
fi

# A loop device over the card file is the external journal of a mounted
# ext4: mountinfo names only the file system's main device.
truncate -s 64M journal.img main.img
attach journal.img; journalloop=$attached
attach main.img; mainloop=$attached
mkdir journal.mnt
if mkfs.ext4 -q -F -O journal_dev -b 4096 "$journalloop" &&
   mkfs.ext4 -q -F -b 4096 -J device="$journalloop" "$mainloop" &&
   mount "$mainloop" journal.mnt; then
  cp journal.img journal.before
  "$tavorin" fuse --card journal.img --rootfs tiny.bin --rootfs-sector 2 --yes >/dev/null 2>&1
  rc=$?
  verdict "card file under the external journal of a mounted file system is refused (exit $rc)" \
    test "$rc" -eq 2
  verdict "the external journal of a mounted file system is left alone" unchanged journal.img journal.before
  umount journal.mnt
fi

# Few file descriptors (ulimit -n 7): the loop devices' sysfs and /proc scans
# fail to open and are passed over as if nothing were there.
truncate -s 64M low.img
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 low.img
attach low.img; lowloop=$attached
attach "$lowloop"; lowstacked=$attached
mkdir low.mnt
if mount "$lowloop" low.mnt; then
  cp low.img low.before
  for card in low.img "$lowstacked"; do
    (ulimit -n 7; "$tavorin" fuse --card "$card" --rootfs tiny.bin --rootfs-sector 2 --yes >/dev/null 2>&1)
    rc=$?
    verdict "$card over a mounted loop device with ulimit -n 7 is refused (exit $rc)" test "$rc" -eq 2
  done
  umount low.mnt
  verdict "the mounted file system is left alone with ulimit -n 7" unchanged low.img low.before
fi
python3 -c "import os,sys,time; fd=os.open(sys.argv[1], os.O_RDONLY); time.sleep(600)" "$work/low.img" &
opener=$!
sleep 0.5
(ulimit -n 6; "$tavorin" fuse --card low.img --rootfs tiny.bin --rootfs-sector 2 --yes >/dev/null 2>&1)
rc=$?
kill "$opener"; wait "$opener" 2>/dev/null
verdict "a card file open in another program with ulimit -n 6 is refused (exit $rc)" test "$rc" -eq 2

# Without root the loop devices are matched by their backing_file names,
# which lose a name with a newline in it and say "(deleted)" for a file that
# lives on under another hard link.
if command -v runuser >/dev/null && id nobody >/dev/null 2>&1; then
  chmod 755 "$work"
  chmod 644 tiny.bin
  for kind in newline deleted; do
    card="$work/$kind.img"
    [ "$kind" = newline ] && card="$work/$(printf 'a\nb.img')"
    truncate -s 64M "$work/made.img"
    mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$work/made.img"
    chown nobody "$work/made.img"
    if [ "$kind" = newline ]; then mv "$work/made.img" "$card"; attach "$card"
    else ln "$work/made.img" "$card"; attach "$work/made.img"; rm "$work/made.img"; fi
    mkdir -p "$work/$kind.mnt"
    mount "$attached" "$work/$kind.mnt" || continue
    cp "$card" "$work/$kind.before"
    runuser -u nobody -- "$tavorin" fuse --card "$card" --rootfs "$work/tiny.bin" \
      --rootfs-sector 2 --yes >/dev/null 2>&1
    rc=$?
    umount "$work/$kind.mnt"
    verdict "without root, a card file ($kind name) under a mounted loop device is refused (exit $rc)" \
      test "$rc" -eq 2
    verdict "without root, the mounted file system ($kind name) is left alone" \
      unchanged "$card" "$work/$kind.before"
  done
fi

# stdin, stdout and stderr all closed: the card is opened as fd 0-2, and the
# message meant for stderr must not land in the card.
truncate -s 16M closed.img
cp closed.img closed.before
"$tavorin" fuse --card closed.img --kernel tiny.bin --yes <&- >&- 2>&-
verdict "with fds 0-2 closed no message is written into the card" unchanged closed.img closed.before

[ "$failures" -eq 0 ] || { echo "$failures known fault(s) still there"; exit 1; }
