#!/usr/bin/env bash
# tavorin on real loop devices (root only): a sector-exact fuse onto a loop
# device, verified and inspected without writing, refusal of a mounted one
# (for reading too), of the file behind it, of loop devices
# stacked over or under a mounted one, of one that another program holds
# open or exclusively, of one whose file another run has locked, of one over
# the root disk, and an honest exit 1 when the card runs out of room
# underneath a write, also when only the write-back finds it (ext4 or a
# buffered loop device over a full tmpfs); what the kernel holds where mountinfo does not
# show it (swap, a mount in another namespace, an external journal), a low
# descriptor limit, and the name-based look without root; three loop
# devices written at once (each as if alone), refused together when one is
# mounted, and finishing when one runs out of room. Every loop device and
# mount made here is undone on
# any exit. Exits 77 (skipped) when not root or without loop devices.
set -euo pipefail
tavorin=$(realpath "${1:?usage: loop_devices.sh PATH-TO-TAVORIN}")

if [ "$(id -u)" -ne 0 ] || ! command -v losetup >/dev/null; then
  echo "skipped: needs root and losetup"; exit 77
fi

work=$(mktemp -d /tmp/tavorin-loop.XXXXXX)
loops=()
mounts=()
swaps=()
holder=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null || true
  for s in "${swaps[@]}"; do swapoff "$s" 2>/dev/null || true; done
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Not called in $(...): the device must be recorded in this shell for the
# cleanup to see it.
attach() { # file -> $attached
  attached=$(losetup -f --show "$1") || { echo "skipped: cannot attach a loop device"; exit 77; }
  loops+=("$attached")
}

# Detached here, and struck from the list: the number may be someone
# else's by the time the cleanup runs.
detach() {
  local keep=() l
  losetup -d "$1"
  for l in "${loops[@]}"; do [ "$l" = "$1" ] || keep+=("$l"); done
  loops=("${keep[@]}")
}

fail() { echo "FAIL: $*" >&2; exit 1; }
sector_of() { # file sector count -> bytes on stdout
  dd if="$1" bs=512 skip="$2" count="$3" status=none
}
tag_of() { # length -> the size tag sector
  local n=$1
  head -c 508 /dev/zero
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((n & 255)) $(((n >> 8) & 255)) $(((n >> 16) & 255)) $(((n >> 24) & 255)))"
}
padded() { # file -> the file, zero-padded to whole sectors
  local n; n=$(stat -c %s "$1")
  cat "$1"; head -c $(( (512 - n % 512) % 512 )) /dev/zero
}

cd "$work"
head -c 300001 /dev/urandom >boot.bin
head -c 2000000 /dev/urandom >zImage
head -c 5000000 /dev/urandom >rootfs.img
head -c 200000 /dev/urandom >nand.bin

echo "== fuse onto a loop device, sector-exact"
truncate -s $((4194305 * 512)) card.img
attach card.img; loop=$attached
"$tavorin" list | grep -F "$loop" | grep -q "yes: loop device" || fail "list does not accept $loop"
"$tavorin" fuse --card "$loop" --yes --boot-loader boot.bin --kernel zImage \
  --rootfs rootfs.img --nand-boot-loader nand.bin --nand-sector 3700000 >fuse.out \
  || fail "fuse onto $loop: $(cat fuse.out)"
grep -q "verified" fuse.out || fail "no verification in: $(cat fuse.out)"
# The same device read without writing: equal, and every slot found.
"$tavorin" verify --card "$loop" --boot-loader boot.bin --kernel zImage \
  --rootfs rootfs.img --nand-boot-loader nand.bin --nand-sector 3700000 >verify.out \
  || fail "verify of $loop: $(cat verify.out)"
"$tavorin" inspect --card "$loop" --nand-sector 3700000 >inspect.out \
  || fail "inspect of $loop: $(cat inspect.out)"
[ "$(grep -c " found: " inspect.out)" -eq 4 ] || fail "inspect of $loop: $(cat inspect.out)"
detach "$loop"
# High capacity (4194305 sectors): boot 4194305-2-585-1024, kernel 4184015.
check() { # file first
  local w=$(( ($(stat -c %s "$1") + 511) / 512 ))
  cmp -s <(tag_of "$(stat -c %s "$1")") <(sector_of card.img $(($2 - 1)) 1) || fail "size tag of $1"
  cmp -s <(padded "$1") <(sector_of card.img "$2" "$w") || fail "data of $1 at $2"
}
check boot.bin 4192694
check zImage 4184015
check rootfs.img 3600000
check nand.bin 3700000
echo ok

echo "== a mounted loop device is refused and left alone"
truncate -s 64M fs.img
# No lazy initialisation: nothing may write the file system's sectors in the
# background while we look for stray writes.
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 fs.img
attach fs.img; fsloop=$attached
mkdir -p mnt
mount "$fsloop" mnt
mounts+=("$work/mnt")
# Where the refused run would have written: rootfs's size tag and data.
target() { sector_of fs.img 999 $(( 5000000 / 512 + 2 )) | sha256sum; }
before=$(target)
set +e
"$tavorin" fuse --card "$fsloop" --yes --rootfs rootfs.img --rootfs-sector 1000 2>err.txt
rc=$?
set -e
[ "$rc" -eq 2 ] || fail "mounted device: exit $rc, expected 2"
grep -qF "$fsloop" err.txt || fail "message does not name $fsloop: $(cat err.txt)"
grep -q "mounted" err.txt || fail "message does not say mounted: $(cat err.txt)"
"$tavorin" list | grep -F "$fsloop" | grep -q "no: holds a mounted file system" \
  || fail "list does not refuse $fsloop"
# Reading is refused too: a mounted card changes under the reader.
for cmd in "verify --rootfs rootfs.img --rootfs-sector 1000" inspect; do
  set +e
  # shellcheck disable=SC2086
  "$tavorin" $cmd --card "$fsloop" >/dev/null 2>err.txt
  rc=$?
  set -e
  [ "$rc" -eq 2 ] || fail "${cmd%% *} of a mounted device: exit $rc, expected 2"
  grep -q "mounted" err.txt || fail "${cmd%% *}: message does not say mounted: $(cat err.txt)"
done
sync
[ "$(target)" = "$before" ] || fail "mounted device was written"
echo ok

# refused CASE EXPECT... : tavorin fuse with the card $card must exit 2 with
# every EXPECT in its message and leave fs.img's target sectors alone.
refused() {
  local what=$1; shift
  set +e
  "$tavorin" fuse --card "$card" --yes --rootfs rootfs.img --rootfs-sector 1000 2>err.txt
  rc=$?
  set -e
  [ "$rc" -eq 2 ] || fail "$what: exit $rc, expected 2: $(cat err.txt)"
  for want in "$@"; do
    grep -qF -- "$want" err.txt || fail "$what: no \"$want\" in: $(cat err.txt)"
  done
  sync
  [ "$(target)" = "$before" ] || fail "$what: the file system was written"
}

echo "== the file behind a mounted loop device is refused as a card"
card=fs.img refused "file behind $fsloop" "fs.img: $fsloop (a loop device over it) holds a mounted file system"

echo "== a loop device over a mounted loop device is refused"
attach "$fsloop"; over=$attached
card=$over refused "$over over $fsloop" "$over: stands on $fsloop, which holds a mounted file system"
echo ok

echo "== a device (or file) under a mounted loop device is refused"
umount mnt
mounts=()
mount "$over" mnt
mounts+=("$work/mnt")
card=$fsloop refused "$fsloop under $over" "$fsloop: $over (a loop device over it) holds a mounted file system"
card=fs.img refused "fs.img under $fsloop under $over" \
  "fs.img: $over (a loop device over $fsloop (a loop device over it)) holds a mounted file system"
umount mnt
mounts=()
detach "$over"
before=$(target)
echo ok

echo "== a loop device that another program has open (not exclusively) is refused"
python3 -c 'import os,sys,time; os.open(sys.argv[1], os.O_RDONLY); print("open", flush=True); time.sleep(60)' \
  "$fsloop" >held.txt &
holder=$!
for _ in $(seq 50); do grep -q open held.txt 2>/dev/null && break; sleep 0.1; done
card=$fsloop refused "$fsloop open in python3" "$fsloop is open in another program: PID $holder (python3)"
card=fs.img refused "fs.img, $fsloop open in python3" \
  "fs.img: $fsloop (a loop device over it) is open in another program: PID $holder (python3)"
kill "$holder"; wait "$holder" 2>/dev/null || true; holder=
echo ok

echo "== a loop device whose file is locked by another run is refused"
# One process that holds the lock, so that killing it frees the lock.
python3 -c 'import fcntl,sys,time; f=open(sys.argv[1]); fcntl.flock(f, fcntl.LOCK_EX); print("locked", flush=True); time.sleep(60)' \
  fs.img >held.txt &
holder=$!
for _ in $(seq 50); do grep -q locked held.txt 2>/dev/null && break; sleep 0.1; done
card=$fsloop refused "$fsloop over a locked fs.img" "its file $work/fs.img is locked by another program"
kill "$holder"; wait "$holder" 2>/dev/null || true; holder=
echo ok

echo "== a loop device over the system's root disk is refused as that disk is"
rootdev=$(findmnt -no SOURCE / || true)
rootdisk=/dev/$(lsblk -no PKNAME "$rootdev" 2>/dev/null | head -1)
[ "$rootdisk" = /dev/ ] && rootdisk=$rootdev
ro=
if [ -b "$rootdisk" ]; then
  ro=$(losetup -f --show -r "$rootdisk" 2>/dev/null) || ro=
fi
if [ -n "$ro" ]; then
  loops+=("$ro")
  set +e
  "$tavorin" plan --card "$ro" --rootfs rootfs.img --rootfs-sector 1000 >/dev/null 2>err.txt
  rc=$?
  set -e
  [ "$rc" -eq 2 ] || fail "$ro over $rootdisk: exit $rc"
  grep -qF "$ro: stands on $rootdisk, which holds the running system's root file system" err.txt \
    || fail "$ro over $rootdisk: $(cat err.txt)"
  detach "$ro"
  echo ok
else
  echo "skipped: no root disk found, or the system does not let it be attached"
fi

echo "== a device another program holds exclusively is refused"
python3 -c 'import os,sys,time; os.open(sys.argv[1], os.O_RDONLY | os.O_EXCL); print("held", flush=True); time.sleep(60)' \
  "$fsloop" >held.txt &
holder=$!
for _ in $(seq 50); do grep -q held held.txt 2>/dev/null && break; sleep 0.1; done
set +e
"$tavorin" fuse --card "$fsloop" --yes --rootfs rootfs.img --rootfs-sector 1000 2>err.txt
rc=$?
set -e
[ "$rc" -eq 2 ] || fail "held device: exit $rc, expected 2"
grep -q "in use" err.txt || fail "held device: $(cat err.txt)"
kill "$holder"; wait "$holder" 2>/dev/null || true; holder=
[ "$(target)" = "$before" ] || fail "held device was written"
echo ok

echo "== the card running out of room mid-write is exit 1, saying what was written"
mkdir -p small
mount -t tmpfs -o size=3M tmpfs small
mounts+=("$work/small")
truncate -s 64M small/card.img   # sparse: its room runs out at 3 MiB
set +e
"$tavorin" fuse --card small/card.img --yes --no-verify --kernel zImage \
  --rootfs rootfs.img --rootfs-sector 1000 >out.txt 2>err.txt
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "full card: exit $rc, expected 1: $(cat err.txt)"
grep -q "No space left" err.txt || fail "full card: $(cat err.txt)"
grep -q "written before the failure: kernel (size tag" err.txt || fail "full card: $(cat err.txt)"
grep -q "verified\|wrote" out.txt && fail "full card reported as written: $(cat out.txt)"
echo ok

# A write error the card reports only after the write returned: the run
# ends with exit 1 naming the write, never "done" or "verified", and the
# verify does not blame the data. Each case on its own small tmpfs that
# fills up underneath: a card file on ext4 on a loop device over a sparse
# file there (ext4 takes the writes, their write-back fails), that loop
# device itself written through the page cache, one whose file has room
# everywhere but in one hole (the write-back of that one range fails and
# every later one succeeds, so only the wait on that range can tell), and a
# card file on an ext4 that is itself full (the write fails at once).
write_error_case() { # what card-kind verify
  local what=$1 kind=$2 verify=$3 dir="$work/wb-$2-$3" card tuning=
  mkdir -p "$dir/tmpfs" "$dir/ext4"
  mount -t tmpfs -o size=24M tmpfs "$dir/tmpfs"; mounts+=("$dir/tmpfs")
  case $kind in
    file-on-ext4|full-ext4)
      if [ "$kind" = full-ext4 ]; then truncate -s 16M "$dir/tmpfs/fs.img"
      else truncate -s 256M "$dir/tmpfs/fs.img"; fi
      attach "$dir/tmpfs/fs.img"
      # Lazy: zeroing the whole file system would fill the tmpfs first.
      mkfs.ext4 -q -F -E lazy_itable_init=1,lazy_journal_init=1 "$attached"
      mount -o noinit_itable "$attached" "$dir/ext4"; mounts+=("$dir/ext4")
      card="$dir/ext4/card.img"; truncate -s 200M "$card"
      # Write-back waited for every few MiB: the error comes mid-run.
      [ "$kind" = file-on-ext4 ] && tuning=sync-every=4M ;;
    loop-buffered)
      truncate -s 200M "$dir/tmpfs/card.img"
      attach "$dir/tmpfs/card.img"; card=$attached
      tuning=direct-devices=0 ;;
    loop-hole)
      head -c 20M /dev/zero >"$dir/tmpfs/card.img"
      fallocate -p -o $((1000 * 512 + 4 * 1048576)) -l 1M "$dir/tmpfs/card.img"
      head -c 24M /dev/zero >"$dir/tmpfs/filler" 2>/dev/null || true
      attach "$dir/tmpfs/card.img"; card=$attached
      tuning=direct-devices=0,sync-every=1M ;;
  esac
  local flags=(--yes)
  [ "$verify" = no-verify ] && flags+=(--no-verify)
  set +e
  local rootfs=big.img
  [ "$kind" = loop-hole ] && rootfs=rootfs.img
  TAVORIN_TUNING=$tuning "$tavorin" fuse --card "$card" "${flags[@]}" --kernel zImage \
    --rootfs "$rootfs" --rootfs-sector 1000 >out.txt 2>err.txt
  rc=$?
  set -e
  [ "$rc" -eq 1 ] || fail "$what, $verify: exit $rc, expected 1: $(cat out.txt err.txt)"
  grep -Eq "tavorin: (writing back sectors? [0-9]|syncing .* failed|writing (rootfs|kernel|the size tag).* failed)" err.txt \
    || fail "$what, $verify: the write error is not named: $(cat err.txt)"
  if [ "$kind" = loop-hole ]; then
    # The hole (sectors 9192-10765) is never called written: rootfs is
    # not whole, and at most the 8192 sectors before the hole are.
    grep -q "rootfs (size tag" err.txt && fail "$what, $verify: the hole called written: $(cat err.txt)"
    local whole
    whole=$(sed -n 's/.*rootfs: size tag 999 and \([0-9]*\) of 9766 sectors.*/\1/p' err.txt)
    [ "${whole:-0}" -le 8192 ] || fail "$what, $verify: the hole called written: $(cat err.txt)"
  fi
  grep -q "written before the failure: \|every size tag and image had been written" err.txt \
    || fail "$what, $verify: not said what was written: $(cat err.txt)"
  grep -q "verify failed" err.txt && fail "$what, $verify: blamed on the data: $(cat err.txt)"
  grep -q "verified\|done" out.txt && fail "$what, $verify: reported as written: $(cat out.txt)"
  case $kind in *ext4) umount "$dir/ext4" || umount -l "$dir/ext4" ;; esac
  detach "$attached" 2>/dev/null || true
  # The loop device lets go of its file a moment after the detach.
  umount "$dir/tmpfs" 2>/dev/null || umount -l "$dir/tmpfs"
}
echo "== a write error found only at write-back ends the run, naming the write"
head -c 40000000 /dev/urandom >big.img
for kind in file-on-ext4 loop-buffered loop-hole full-ext4; do
  for verify in verify no-verify; do
    write_error_case "$kind" "$kind" "$verify"
  done
done
rm -f big.img
echo ok

# kernel_held CARD CASE EXPECT: fuse onto CARD exits 2 saying EXPECT, and
# the file FILE (global) is unchanged from FILE.before.
kernel_held() {
  local card=$1 what=$2 want=$3
  set +e
  "$tavorin" fuse --card "$card" --rootfs rootfs.img --rootfs-sector 100 --yes >/dev/null 2>err.txt
  rc=$?
  set -e
  [ "$rc" -eq 2 ] || fail "$what: exit $rc, expected 2: $(cat err.txt)"
  grep -qF -- "$want" err.txt || fail "$what: no \"$want\" in: $(cat err.txt)"
  cmp -s "$file" "$file.before" || fail "$what: $file was written"
}

echo "== a loop device over the card file in use as swap is refused"
truncate -s 64M swap.img; chmod 600 swap.img; mkswap swap.img >/dev/null 2>&1
attach swap.img; swaploop=$attached
if swapon "$swaploop" 2>/dev/null; then
  swaps+=("$swaploop")
  file=swap.img; cp swap.img swap.img.before
  kernel_held swap.img "swap over the card file" "$swaploop (a loop device over it) is in use"
  swapoff "$swaploop"; swaps=()
  echo ok
else
  echo "skipped: swapon is not allowed here"
fi
detach "$swaploop"
# The card file itself as swap: refused up front, by /proc/swaps.
if swapon swap.img 2>/dev/null; then
  swaps+=("$work/swap.img")
  file=swap.img; cp swap.img swap.img.before
  kernel_held swap.img "the card file as swap" "swap.img is in use as swap; refused (swapoff it first)"
  swapoff swap.img; swaps=()
  echo ok
else
  echo "skipped: a swap file is not allowed on this file system"
fi

echo "== a loop device mounted in another mount namespace is refused"
truncate -s 64M ns.img
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 ns.img
attach ns.img; nsloop=$attached
attach "$nsloop"; nsover=$attached
mkdir -p ns.mnt
unshare -m --propagation private sh -c "mount $nsloop $work/ns.mnt && echo mounted && exec sleep 600" >held.txt &
holder=$!
for _ in $(seq 50); do grep -q mounted held.txt 2>/dev/null && break; sleep 0.1; done
file=ns.img; cp ns.img ns.img.before
kernel_held ns.img "file under a loop device mounted elsewhere" \
  "ns.img: $nsloop (a loop device over it) is in use (mounted, maybe in another mount namespace"
kernel_held "$nsover" "loop device over one mounted elsewhere" "$nsover: $nsloop (under $nsover) is in use"
kill "$holder"; wait "$holder" 2>/dev/null || true; holder=
echo ok

echo "== the external journal of a mounted file system is refused"
truncate -s 64M journal.img main.img
attach journal.img; journalloop=$attached
attach main.img; mainloop=$attached
mkdir -p journal.mnt
mkfs.ext4 -q -F -O journal_dev -b 4096 "$journalloop" >/dev/null
mkfs.ext4 -q -F -b 4096 -J device="$journalloop" "$mainloop" >/dev/null
mount "$mainloop" journal.mnt; mounts+=("$work/journal.mnt")
file=journal.img; cp journal.img journal.img.before
kernel_held journal.img "an external journal" "journal.img: $journalloop (a loop device over it) is in use"
umount journal.mnt
echo ok

echo "== a low descriptor limit refuses, never passes a mounted loop device"
mount "$fsloop" mnt; mounts+=("$work/mnt")
attach "$fsloop"; lowover=$attached
for card in fs.img "$lowover"; do
  set +e
  (ulimit -n 7; "$tavorin" fuse --card "$card" --rootfs rootfs.img --rootfs-sector 1000 --yes >/dev/null 2>err.txt)
  rc=$?
  set -e
  [ "$rc" -eq 2 ] || fail "$card, ulimit -n 7: exit $rc: $(cat err.txt)"
done
sync
[ "$(target)" = "$before" ] || fail "the mounted file system was written under ulimit -n 7"
detach "$lowover"
umount mnt
echo ok

echo "== without root, loop devices named by odd or deleted files are refused"
if command -v runuser >/dev/null && id nobody >/dev/null 2>&1; then
  chmod 755 "$work"; chmod 644 rootfs.img
  for kind in newline deleted; do
    card="$work/$kind.img"
    [ "$kind" = newline ] && card="$work/$(printf 'a\nb.img')"
    truncate -s 64M made.img
    mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 made.img
    chown nobody made.img
    if [ "$kind" = newline ]; then mv made.img "$card"; attach "$card"
    else ln made.img "$card"; attach made.img; rm made.img; fi
    mkdir -p "$kind.mnt"
    mount "$attached" "$kind.mnt"; mounts+=("$work/$kind.mnt")
    cp "$card" "$work/$kind.before"
    set +e
    runuser -u nobody -- "$tavorin" fuse --card "$card" --rootfs rootfs.img \
      --rootfs-sector 2 --yes >/dev/null 2>err.txt
    rc=$?
    set -e
    [ "$rc" -eq 2 ] || fail "without root, $kind name: exit $rc: $(cat err.txt)"
    # The whole name is matched; a deleted one cannot be, and is refused.
    want="$attached (a loop device over it) holds a mounted file system"
    [ "$kind" = deleted ] && want=" is a loop device whose file ("
    grep -qF "$want" err.txt || fail "without root, $kind name: $(cat err.txt)"
    cmp -s "$card" "$work/$kind.before" || fail "without root, $kind name: the card was written"
    umount "$kind.mnt"
    detach "$attached"
  done
  echo ok
else
  echo "skipped: no runuser or no user nobody"
fi

echo "== three loop devices at once, each as if written alone"
# Different sizes, so that the end-counted images land differently on each.
images=(--boot-loader boot.bin --kernel zImage --rootfs rootfs.img --rootfs-sector 1000)
many=()
for i in 1 2 3; do
  truncate -s $(( (48 + 16 * i) * 1048576 )) "many$i.img"
  truncate -s $(( (48 + 16 * i) * 1048576 )) "alone$i.img"
  "$tavorin" fuse --card "alone$i.img" --yes --no-verify "${images[@]}" >/dev/null 2>&1 \
    || fail "fuse onto alone$i.img"
  attach "many$i.img"; many+=("$attached")
done
"$tavorin" fuse --yes --card "${many[0]}" --card "${many[1]}" --card "${many[2]}" \
  "${images[@]}" >out.txt 2>err.txt || fail "three at once: $(cat err.txt)"
grep -q "summary: 3 of 3 cards written and verified, 0 failed" out.txt \
  || fail "three at once: $(cat out.txt)"
for i in 1 2 3; do
  cmp -s "many$i.img" "alone$i.img" || fail "${many[i-1]} differs from the card written alone"
done
echo ok

echo "== one of them mounted: the run is refused, nothing written on any"
truncate -s 64M fs2.img
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 fs2.img
attach fs2.img; fs2loop=$attached
mkdir -p mnt2
mount "$fs2loop" mnt2
mounts+=("$work/mnt2")
for i in 1 3; do truncate -s 0 "many$i.img"; truncate -s $(( (48 + 16 * i) * 1048576 )) "many$i.img"; done
sum_before=$(cat many1.img many3.img | sha256sum)
fs2_before=$(sector_of fs2.img 999 $(( 5000000 / 512 + 2 )) | sha256sum)
set +e
"$tavorin" fuse --yes --card "${many[0]}" --card "$fs2loop" --card "${many[2]}" \
  "${images[@]}" >out.txt 2>err.txt
rc=$?
set -e
[ "$rc" -eq 2 ] || fail "one mounted of three: exit $rc, expected 2"
grep -q "$fs2loop.*mounted" err.txt || fail "one mounted of three: $(cat err.txt)"
[ "$(cat many1.img many3.img | sha256sum)" = "$sum_before" ] || fail "a card was written in a refused run"
[ "$(sector_of fs2.img 999 $(( 5000000 / 512 + 2 )) | sha256sum)" = "$fs2_before" ] \
  || fail "the mounted device was written"
umount mnt2
mounts=("${mounts[@]/$work\/mnt2/}")
echo ok

echo "== one of them runs out of room mid-write: the others finish and verify"
mkdir -p small2
mount -t tmpfs -o size=3M tmpfs small2
mounts+=("$work/small2")
truncate -s 64M small2/card.img   # sparse: its room runs out at 3 MiB
attach small2/card.img; fullloop=$attached
set +e
"$tavorin" fuse --yes --card "${many[0]}" --card "$fullloop" --card "${many[2]}" \
  "${images[@]}" >out.txt 2>err.txt
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "one full of three: exit $rc, expected 1: $(cat err.txt)"
grep -q "on $fullloop failed: .*; written before the failure: " err.txt \
  || fail "one full of three: $(cat err.txt)"
grep -q "summary: 2 of 3 cards written and verified, 1 failed" out.txt \
  || fail "one full of three: $(cat out.txt)"
grep -q "^  $fullloop: failed: " out.txt || fail "one full of three: $(cat out.txt)"
for i in 1 3; do
  grep -q "^  ${many[i-1]}: written and verified" out.txt || fail "one full of three: $(cat out.txt)"
  cmp -s "many$i.img" "alone$i.img" || fail "${many[i-1]} differs from the card written alone"
done
echo ok

# refused_run CASE EXPECT ARGS...: tavorin ARGS exits 2 saying EXPECT.
refused_run() {
  local what=$1 want=$2; shift 2
  set +e
  "$tavorin" "$@" >out.txt 2>err.txt
  rc=$?
  set -e
  [ "$rc" -eq 2 ] || fail "$what: exit $rc, expected 2: $(cat err.txt)"
  grep -qF -- "$want" err.txt || fail "$what: no \"$want\" in: $(cat err.txt)"
}
# holding FILE MODE: a program holding FILE open (os.O_RDONLY, os.O_RDWR),
# its PID in $holder.
holding() {
  python3 -c 'import os,sys,time; os.open(sys.argv[1], getattr(os, sys.argv[2])); print("open", flush=True); time.sleep(60)' \
    "$1" "$2" >held.txt &
  holder=$!
  for _ in $(seq 50); do grep -q open held.txt 2>/dev/null && break; sleep 0.1; done
}
release() { kill "$holder"; wait "$holder" 2>/dev/null || true; holder=; }
mounts_drop() { mounts=("${mounts[@]/$1/}"); }

echo "== the card's partitions, and everything on them, are part of it"
truncate -s 96M part.img
partloop=$(losetup -P -f --show part.img) || { echo "skipped: losetup -P"; exit 77; }
loops+=("$partloop")
addpart "$partloop" 1 2048 40960
addpart "$partloop" 3 43008 40960
for _ in $(seq 50); do [ -b "${partloop}p3" ] && break; sleep 0.1; done
[ -b "${partloop}p1" ] && [ -b "${partloop}p3" ] || fail "no partition nodes for $partloop"
fuse_part=(fuse --yes --rootfs rootfs.img --rootfs-sector 100)
mkdir -p pmnt
for p in 1 3; do
  part=${partloop}p$p
  over_file="$part (a partition of $partloop (a loop device over it))"
  # A file system on the partition itself.
  mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$part"
  mount "$part" pmnt; mounts+=("$work/pmnt")
  refused_run "p$p mounted, the card file" "part.img: $over_file holds a mounted file system" \
    "${fuse_part[@]}" --card part.img
  refused_run "p$p mounted, the loop device" "$partloop" "${fuse_part[@]}" --card "$partloop"
  refused_run "p$p mounted, verify" "mounted" verify --card part.img --rootfs rootfs.img --rootfs-sector 100
  umount pmnt; mounts_drop "$work/pmnt"
  # A loop device over the partition, and one over that, mounted.
  attach "$part"; overpart=$attached
  attach "$overpart"; overover=$attached
  mount "$overover" pmnt; mounts+=("$work/pmnt")
  refused_run "loop over loop over p$p, the card file" \
    "part.img: $overover (a loop device over $overpart (a loop device over $over_file)) holds a mounted file system" \
    "${fuse_part[@]}" --card part.img
  refused_run "loop over loop over p$p, the loop device" \
    "$partloop: $overover (a loop device over $overpart (a loop device over $part (a partition of it))) holds a mounted" \
    "${fuse_part[@]}" --card "$partloop"
  refused_run "loop over loop over p$p, inspect" "holds a mounted" inspect --card part.img
  umount pmnt; mounts_drop "$work/pmnt"
  e2fsck -fn "$overover" >/dev/null 2>&1 || fail "the file system over p$p was damaged"
  # The same, mounted in another mount namespace only.
  unshare -m --propagation private sh -c "mount $overpart $work/pmnt && echo open && exec sleep 600" >held.txt &
  holder=$!
  for _ in $(seq 50); do grep -q open held.txt 2>/dev/null && break; sleep 0.1; done
  refused_run "loop over p$p mounted elsewhere" \
    "part.img: $overpart (a loop device over $over_file) is in use (mounted, maybe in another mount namespace" \
    "${fuse_part[@]}" --card part.img
  release
  detach "$overover"; detach "$overpart"
  # A program holding the partition: refused for writing; a reader is only
  # named by a run that reads.
  holding "$part" O_RDWR
  refused_run "p$p held for writing, fuse" "part.img: $over_file is open in another program: PID $holder" \
    "${fuse_part[@]}" --card part.img
  refused_run "p$p held for writing, inspect" "is open in another program for writing: PID $holder" \
    inspect --card part.img
  release
  holding "$part" O_RDONLY
  refused_run "p$p held for reading, fuse" "is open in another program: PID $holder" \
    "${fuse_part[@]}" --card "$partloop"
  "$tavorin" inspect --card part.img >out.txt 2>err.txt || fail "p$p held for reading, inspect: $(cat err.txt)"
  grep -qF "note: part.img: $over_file is open for reading in another program: PID $holder" err.txt \
    || fail "p$p held for reading, inspect: $(cat err.txt)"
  release
done
# Swap on a partition.
mkswap "${partloop}p3" >/dev/null 2>&1
if swapon "${partloop}p3" 2>/dev/null; then
  swaps+=("${partloop}p3")
  refused_run "p3 as swap" "part.img: ${partloop}p3 (a partition of $partloop (a loop device over it)) is in use" \
    "${fuse_part[@]}" --card part.img
  swapoff "${partloop}p3"; swaps=()
else
  echo "skipped: swapon on a partition is not allowed here"
fi
# Nothing on them: the card and its loop device are written.
"$tavorin" "${fuse_part[@]}" --card "$partloop" >out.txt 2>err.txt || fail "idle partitions: $(cat err.txt)"
echo ok

echo "== stacks deeper than any limit, in both directions"
mount "$fsloop" mnt; mounts+=("$work/mnt")
for depth in 9 20; do
  stack=("$fsloop")
  for _ in $(seq "$depth"); do attach "${stack[-1]}"; stack+=("$attached"); done
  card=${stack[-1]}
  refused_run "card on $depth loop devices over a mounted one" \
    "$card: stands on $fsloop, which holds a mounted file system" \
    fuse --yes --card "$card" --rootfs rootfs.img --rootfs-sector 1000
  # The other way: the top of the stack mounted, the file at the bottom.
  umount mnt; mounts_drop "$work/mnt"
  mount "$card" mnt; mounts+=("$work/mnt")
  refused_run "file under $depth loop devices, the top mounted" \
    "fs.img: $card (a loop device over ${stack[-2]} (a loop device over" \
    fuse --yes --card fs.img --rootfs rootfs.img --rootfs-sector 1000
  refused_run "loop device under $depth others, the top mounted" \
    "$fsloop: $card (a loop device over" \
    fuse --yes --card "$fsloop" --rootfs rootfs.img --rootfs-sector 1000
  umount mnt; mounts_drop "$work/mnt"
  for ((i = ${#stack[@]} - 1; i > 0; i--)); do detach "${stack[i]}"; done
  mount "$fsloop" mnt; mounts+=("$work/mnt")
done
umount mnt; mounts_drop "$work/mnt"
if [ -b "$rootdisk" ]; then
  for depth in 9 20; do
    ro=$(losetup -f --show -r "$rootdisk" 2>/dev/null) || { echo "skipped: cannot attach $rootdisk"; break; }
    loops+=("$ro"); stack=("$ro")
    for _ in $(seq "$depth"); do
      top=$(losetup -f --show -r "${stack[-1]}"); loops+=("$top"); stack+=("$top")
    done
    refused_run "$depth loop devices over the system disk" \
      "${stack[-1]}: stands on $rootdisk, which holds the running system's root file system" \
      plan --card "${stack[-1]}" --rootfs rootfs.img --rootfs-sector 1000
    for ((i = ${#stack[@]} - 1; i >= 0; i--)); do detach "${stack[i]}"; done
  done
fi
e2fsck -fn fs.img >/dev/null 2>&1 || fail "fs.img was damaged"
echo ok

echo "== a card file through overlayfs is the file the kernel writes to"
mkdir -p ov/l ov/u ov/w ov/m
truncate -s 64M ov/u/up.img ov/l/low.img
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 ov/u/up.img
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 ov/l/low.img
mount -t overlay overlay -o "lowerdir=$work/ov/l,upperdir=$work/ov/u,workdir=$work/ov/w" "$work/ov/m"
mounts+=("$work/ov/m")
mkdir -p omnt
# A loop device over the upper file, mounted; the card by its merged path.
attach ov/u/up.img; upl=$attached
mount "$upl" omnt; mounts+=("$work/omnt")
refused_run "merged path, loop over the upper file mounted" \
  "ov/m/up.img: $upl (a loop device over $work/ov/u/up.img (the file under it, through overlayfs)) holds a mounted file system" \
  fuse --yes --card ov/m/up.img --rootfs rootfs.img --rootfs-sector 1000
umount omnt; mounts_drop "$work/omnt"; detach "$upl"
# The reverse: a loop device over the merged path, the card by the upper one.
attach ov/m/up.img; mergedl=$attached
mount "$mergedl" omnt; mounts+=("$work/omnt")
refused_run "upper path, loop over the merged file mounted" \
  "ov/u/up.img: $mergedl (a loop device over $work/ov/m/up.img (it, seen through overlayfs)) holds a mounted file system" \
  fuse --yes --card ov/u/up.img --rootfs rootfs.img --rootfs-sector 1000
umount omnt; mounts_drop "$work/omnt"
# The loop device over the merged path as the card, and its upper file as
# an image, or the two given as two cards.
refused_run "upper file as an image for a loop over the merged path" "this file is part of the card" \
  plan --card "$mergedl" --rootfs ov/u/up.img --rootfs-sector 1000
detach "$mergedl"
refused_run "merged and upper path as two cards" "ov/u/up.img: the same card as ov/m/up.img" \
  plan --card ov/m/up.img --card ov/u/up.img --kernel zImage
refused_run "merged path as the image, upper as the card" "rootfs (ov/m/up.img): this file is part of the card" \
  plan --card ov/u/up.img --rootfs ov/m/up.img --rootfs-sector 1000
# A lower file: a loop device over its merged path copies it up, and the
# copy is what the merged path shows; the lower file is another file then.
attach ov/m/low.img; lowl=$attached
mount "$lowl" omnt; mounts+=("$work/omnt")
refused_run "the copied-up file, a loop device over its merged path mounted" \
  "ov/u/low.img: $lowl (a loop device over $work/ov/m/low.img (it, seen through overlayfs)) holds a mounted" \
  fuse --yes --card ov/u/low.img --rootfs rootfs.img --rootfs-sector 1000
"$tavorin" plan --card ov/l/low.img --kernel zImage >out.txt 2>err.txt \
  || fail "the lower file, no longer shown: $(cat err.txt)"
umount omnt; mounts_drop "$work/omnt"
detach "$lowl"
umount "$work/ov/m"; mounts_drop "$work/ov/m"
e2fsck -fn ov/u/up.img >/dev/null 2>&1 || fail "the file system under overlayfs was damaged"
echo ok

echo "== the same card through any stack, an image or an output on it"
truncate -s 64M b.img
attach b.img; b0=$attached
attach "$b0"; b1=$attached
attach "$b1"; b2=$attached
ln -s b.img b-link.img
sum=$(sha256sum <b.img)
for pair in "b.img $b2" "$b2 b.img" "$b1 b-link.img" "b-link.img $b0"; do
  set -- $pair
  refused_run "--card $1 --card $2" "$2: the same card as $1" plan --card "$1" --card "$2" --kernel zImage
done
refused_run "the card file as an image, through three loop devices" "this file is part of the card" \
  plan --card "$b2" --rootfs b.img --rootfs-sector 1000
refused_run "an image through a link, the card a loop device" "this file is part of the card" \
  fuse --yes --card "$b0" --rootfs b-link.img --rootfs-sector 1000
set +e
"$tavorin" fuse --yes --card b.img --kernel zImage >"$b2" 2>err.txt; rc=$?
set -e
[ "$rc" -eq 2 ] || fail "stdout on a loop device over the card: exit $rc"
grep -qF "stdout is the card b.img (through $b2 (a loop device over $b1 (a loop device over $b0" err.txt || fail "stdout on the card: $(cat err.txt)"
set +e
"$tavorin" fuse --yes --card "$b1" --kernel zImage >/dev/null 2>"$b0"; rc=$?
set -e
[ "$rc" -eq 2 ] || fail "stderr on the loop device under the card: exit $rc"
detach "$b2"; detach "$b1"; detach "$b0"
[ "$(sha256sum <b.img)" = "$sum" ] || fail "b.img was written"
echo ok

echo "== in a child PID namespace the run says what it cannot see"
if unshare -p -f --mount-proc true 2>/dev/null; then
  unshare -p -f --mount-proc "$tavorin" plan --card b.img --kernel zImage >out.txt 2>err.txt \
    || fail "plan in a child PID namespace: $(cat err.txt)"
  grep -q "warning: running in a child PID namespace" err.txt || fail "no warning: $(cat err.txt)"
  "$tavorin" plan --card b.img --kernel zImage >out.txt 2>err.txt
  grep -q "PID namespace" err.txt && fail "a warning outside a child namespace: $(cat err.txt)"
  echo ok
else
  echo "skipped: cannot make a PID namespace"
fi
