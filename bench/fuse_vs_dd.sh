#!/usr/bin/env bash
# Speed and memory of `tavorin fuse` against dd, measured in one run so that
# the ratios hold even where absolute times are noisy.
#
#   bench/fuse_vs_dd.sh [--size-mb N] [--repeat N] [--tavorin PATH] [--no-loop]
#                       [--no-file] [--memory-sizes "128 1024"]
#                       [--variant NAME=KNOBS]... [--compressed-mb N]
#
# For each target (a card image file and, as root, a loop device) it writes
# the same bytes (a small boot loader, a kernel and an N MiB root file system
# behind their size tags) with tavorin (with and without verification) and
# with dd (bs=2M conv=fsync, and oflag=direct), and reads them back with dd
# as a plain direct read and as a dd-based verification (direct read piped
# to cmp). Before timing, the card dd wrote is compared with the card tavorin
# wrote, so that both really write the same sectors. Every case runs
# --repeat times, the cases taking turns so that drifting machine speed hits
# them all alike; caches are dropped before each run (as root). It prints
# the median throughput and the ratio tavorin / faster dd for each target,
# the cost of the verify pass against a plain direct read of the same bytes,
# and the peak resident memory of tavorin for images of the memory sizes.
# --no-file leaves out the card image file and the memory figures, for a run
# that wants only the devices.
# A ratio of 1.00 or more means tavorin was at least as fast.
#
# Compressed images (as root, where bench/card_speed.sh can throttle a loop
# device): the same root file system of --compressed-mb MiB (real files, so
# it compresses as a root file system does) fused plain, as xz (multi-block,
# xz -T0) and as zstd onto a loop device held to a card's speed (20 MB/s
# writes, 60 MB/s reads),
# with and without verify; it prints each time and its ratio to the plain
# image's: 1.00 means decompressing cost nothing the card would notice.
#
# Each --variant adds a case that runs tavorin without verification under
# TAVORIN_TUNING=KNOBS (see cli/io/Tuning.h), e.g.
#   --variant direct-files=direct-files=1 --variant chunk-1M=chunk=1M
# so that variants of the write path are measured against dd in one run.
set -euo pipefail
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")/.." && pwd)
size_mb=512
repeat=5
tavorin="$here/build/native/cli/tavorin"
use_loop=1
memory_sizes="128 1024"
variants=()
compressed_mb=128
use_file=1
card_speed="$here/bench/card_speed.sh"
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) size_mb=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --tavorin) tavorin=$2; shift 2 ;;
    --no-loop) use_loop=0; shift ;;
    --memory-sizes) memory_sizes=$2; shift 2 ;;
    --variant) variants+=("$2"); shift 2 ;;
    --compressed-mb) compressed_mb=$2; shift 2 ;;
    --no-file) use_file=0; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
[ -x "$tavorin" ] || { echo "no tavorin at $tavorin (build first)" >&2; exit 2; }
is_root=0; [ "$(id -u)" -eq 0 ] && is_root=1
[ "$is_root" = 1 ] || use_loop=0

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tavorin-bench.XXXXXX")
loopdev=""
cleanup() {
  if [ -n "$loopdev" ]; then losetup -d "$loopdev" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A card of 8 GiB: high capacity, room for the root file system at its
# sector. Sparse, so it costs only what is written.
card_sectors=16777216
rootfs_sector=3600000
mkcard() { rm -f "$1"; truncate -s $((card_sectors * 512)) "$1"; }

boot_bytes=307200 # whole sectors: no board warning in every run
kernel_bytes=2000000
rootfs_bytes=$((size_mb * 1048576))
head -c $boot_bytes /dev/urandom >"$work/boot.bin"
head -c $kernel_bytes /dev/urandom >"$work/zImage"
head -c $rootfs_bytes /dev/urandom >"$work/rootfs.img"
slot_args=(--boot-loader "$work/boot.bin" --kernel "$work/zImage"
           --rootfs "$work/rootfs.img" --rootfs-sector $rootfs_sector)

# Where tavorin puts each slot, in its run order, so that dd writes the same
# sectors in the same order: lines of "file size-tag-sector bytes".
mkcard "$work/plan.img"
"$tavorin" plan --card "$work/plan.img" "${slot_args[@]}" --json >"$work/plan.json"
rm -f "$work/plan.img"
python3 - "$work/plan.json" >"$work/slots" <<'EOF'
import json, sys
for s in json.load(open(sys.argv[1]))["cards"][0]["slots"]:
    print(s["file"], s["size_tag"], s["bytes"])
EOF
total_bytes=$(awk '{ t += 512 + $3 } END { print t }' "$work/slots")

tag_of() { # length -> one sector with the length, little-endian, at its end
  local n=$1
  head -c 508 /dev/zero
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((n & 255)) $(((n >> 8) & 255)) \
    $(((n >> 16) & 255)) $(((n >> 24) & 255)))"
}
while read -r file tag bytes; do tag_of "$bytes" >"$file.tag"; done <"$work/slots"

drop_caches() {
  sync
  if [ "$is_root" = 1 ]; then echo 3 >/proc/sys/vm/drop_caches; fi
}

# The same writes as tavorin, one dd per size tag and per image.
dd_write() { # card [oflag=direct]
  local card=$1 flags=${2:-} file tag bytes
  while read -r file tag bytes; do
    # shellcheck disable=SC2086
    dd if="$file.tag" of="$card" bs=512 seek="$tag" conv=notrunc,fsync status=none $flags
    # shellcheck disable=SC2086
    dd if="$file" of="$card" bs=2M oflag=seek_bytes seek=$(((tag + 1) * 512)) \
      conv=notrunc,fsync status=none $flags
  done <"$work/slots"
}

# Direct reads of every size tag and image; with "compare", each is compared
# with what should be there, as a dd user would verify.
dd_read() { # card [compare]
  local card=$1 compare=${2:-} file tag bytes padded
  while read -r file tag bytes; do
    # O_DIRECT reads whole sectors; the image's last one ends in zeros.
    padded=$(((bytes + 511) / 512 * 512 + 512))
    if [ -n "$compare" ]; then
      dd if="$card" bs=2M iflag=direct,skip_bytes,count_bytes skip=$((tag * 512)) \
        count=$padded status=none |
        cmp -s - <(cat "$file.tag" "$file"; head -c $((padded - bytes - 512)) /dev/zero)
    else
      dd if="$card" of=/dev/null bs=2M iflag=direct,skip_bytes,count_bytes \
        skip=$((tag * 512)) count=$padded status=none
    fi
  done <"$work/slots"
}

run_case() { # name card
  local name=$1 card=$2
  case "$name" in
    tavorin) "$tavorin" fuse --card "$card" --yes "${slot_args[@]}" >/dev/null ;;
    tavorin-no-verify) "$tavorin" fuse --card "$card" --yes --no-verify "${slot_args[@]}" >/dev/null ;;
    dd-fsync) dd_write "$card" ;;
    dd-direct) dd_write "$card" oflag=direct ;;
    dd-direct+verify) dd_write "$card" oflag=direct; dd_read "$card" compare ;;
    read-direct) dd_read "$card" ;;
    variant:*)
      local knobs=${name#variant:}; knobs=${knobs#*=}
      TAVORIN_TUNING=$knobs "$tavorin" fuse --card "$card" --yes --no-verify \
        "${slot_args[@]}" >/dev/null ;;
    *) echo "unknown case $name" >&2; exit 2 ;;
  esac
}

# Both tools must have written the same sectors, or the comparison is moot.
check_same_bytes() {
  mkcard "$work/a.img"; mkcard "$work/b.img"
  run_case tavorin "$work/a.img"
  run_case dd-fsync "$work/b.img"
  local file tag bytes
  while read -r file tag bytes; do
    cmp -s -i $((tag * 512)) -n $((bytes + 512)) "$work/a.img" "$work/b.img" ||
      { echo "tavorin and dd wrote different bytes for $file" >&2; exit 1; }
    cmp -s -i $((tag * 512)):0 -n $((bytes + 512)) "$work/a.img" <(cat "$file.tag" "$file") ||
      { echo "the card does not hold $file behind its size tag" >&2; exit 1; }
  done <"$work/slots"
  rm -f "$work/a.img" "$work/b.img"
}

cases=(dd-fsync dd-direct tavorin-no-verify tavorin dd-direct+verify read-direct)
for v in ${variants[@]+"${variants[@]}"}; do
  case "$v" in *=*) ;; *) echo "--variant wants NAME=KNOBS, not $v" >&2; exit 2 ;; esac
  cases+=("variant:$v")
done

bench_target() { # label card
  local label=$1 card=$2 r name t0 t1
  : >"$work/times"
  for r in $(seq "$repeat"); do
    for name in "${cases[@]}"; do
      drop_caches
      t0=$(date +%s%N)
      run_case "$name" "$card"
      t1=$(date +%s%N)
      echo "$name $(((t1 - t0) / 1000))" >>"$work/times"
    done
  done
  python3 - "$work/times" "$total_bytes" "$label" "$size_mb" "$repeat" <<'EOF'
import statistics, sys
times, total, label, size_mb, repeat = sys.argv[1], int(sys.argv[2]), *sys.argv[3:]
runs = {}
for line in open(times):
    name, us = line.split()
    runs.setdefault(name, []).append(int(us) / 1e6)
med = {n: statistics.median(v) for n, v in runs.items()}
print(f"\n== {label} ({size_mb} MiB root file system; {repeat} runs each; median, min-max)")
for n, v in runs.items():
    print(f"  {n.split('=', 1)[0]:18} {med[n]:7.3f} s ({min(v):.3f}-{max(v):.3f})  {total / med[n] / 1e6:7.1f} MB/s")
best = min(("dd-fsync", "dd-direct"), key=lambda n: med[n])
print(f"  faster dd: {best}")
print(f"  ratio tavorin / {best} (throughput): {med[best] / med['tavorin-no-verify']:.2f} without verify")
print(f"  ratio tavorin with verify / dd-direct+verify: {med['dd-direct+verify'] / med['tavorin']:.2f}")
print(f"  ratio tavorin with verify / {best} without: {med[best] / med['tavorin']:.2f}")
for n in runs:
    if n.startswith("variant:"):
        print(f"  ratio {n[8:].split('=', 1)[0]} (no verify) / {best}: {med[best] / med[n]:.2f}")
print(f"  verify pass: {med['tavorin'] - med['tavorin-no-verify']:.3f} s; "
      f"plain direct read of the same bytes: {med['read-direct']:.3f} s")
EOF
}

echo "tavorin benchmark: $(nproc) cores, $(uname -r), $(basename "$tavorin") at $tavorin"
[ "$is_root" = 1 ] || echo "(not root: caches are not dropped, no loop device)"
check_same_bytes
echo "checked: dd and tavorin write the same bytes to the same sectors"

# The card image file is written once before timing, like the loop device's
# backing file: a new sparse card per run made each run pay for allocating
# and (on a file system mounted with discard) freeing blocks at random
# moments, and spread one variant's runs over twice the range.
if [ "$use_file" = 1 ]; then
  mkcard "$work/card.img"
  run_case tavorin-no-verify "$work/card.img"
  bench_target "card image file" "$work/card.img"
  rm -f "$work/card.img"
fi

if [ "$use_loop" = 1 ]; then
  mkcard "$work/loop.img"
  loopdev=$(losetup -f --show "$work/loop.img")
  # One write before timing, so that the backing file's blocks exist for
  # every case alike.
  run_case tavorin-no-verify "$loopdev"
  bench_target "loop device $loopdev" "$loopdev"
  losetup -d "$loopdev"; loopdev=""
  rm -f "$work/loop.img"
else
  echo; echo "== loop device: skipped (needs root, or --no-loop)"
fi

echo
[ "$use_file" = 1 ] || memory_sizes=""
if [ -n "$memory_sizes" ]; then echo "== peak resident memory of tavorin fuse (with verify)"; fi
for mb in $memory_sizes; do
  head -c $((mb * 1048576)) /dev/zero | tr '\0' '\132' >"$work/mem.img"
  mkcard "$work/card.img"
  /usr/bin/time -o "$work/rss" -f '%M' "$tavorin" fuse --card "$work/card.img" --yes \
    --rootfs "$work/mem.img" --rootfs-sector $rootfs_sector >/dev/null
  echo "  $mb MiB image: $(tail -1 "$work/rss") KiB"
  rm -f "$work/mem.img" "$work/card.img"
done

echo
if [ "$use_loop" != 1 ]; then
  echo "== compressed images on a card-speed device: skipped (needs root and a loop device)"
  exit 0
fi
# Real files rather than noise: a root file system compresses, noise does not.
{ tar cf - /usr/lib /usr/share 2>/dev/null || true; } | head -c $((compressed_mb * 1048576)) >"$work/fs.img"
xz -T0 -3 -c "$work/fs.img" >"$work/fs.img.xz"
zstd -q -T0 -c "$work/fs.img" >"$work/fs.img.zst"
mkcard "$work/slow.img"
loopdev=$(losetup -f --show "$work/slow.img")
if ! "$card_speed" --check "$loopdev"; then
  echo "== compressed images on a card-speed device: skipped (no block I/O throttle here)"
  exit 0
fi
: >"$work/ctimes"
for r in $(seq "$repeat"); do
  for file in fs.img fs.img.xz fs.img.zst; do
    for mode in no-verify verify; do
      flag=--no-verify; [ $mode = verify ] && flag=
      drop_caches
      t0=$(date +%s%N)
      # shellcheck disable=SC2086
      "$card_speed" --write 20 --read 60 "$loopdev" -- "$tavorin" fuse --card "$loopdev" --yes \
        $flag --rootfs "$work/$file" --rootfs-sector $rootfs_sector >/dev/null
      t1=$(date +%s%N)
      echo "$file:$mode $(((t1 - t0) / 1000))" >>"$work/ctimes"
    done
  done
done
losetup -d "$loopdev"; loopdev=""
python3 - "$work/ctimes" "$compressed_mb" "$repeat" \
  "$(stat -c %s "$work/fs.img.xz")" "$(stat -c %s "$work/fs.img.zst")" <<'EOF'
import statistics, sys
times, mb, repeat, xz, zst = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
runs = {}
for line in open(times):
    name, us = line.split()
    runs.setdefault(name, []).append(int(us) / 1e6)
med = {n: statistics.median(v) for n, v in runs.items()}
print(f"== compressed images on a loop device at card speed (20 MB/s write, 60 MB/s read); "
      f"{mb} MiB root file system (xz {xz / 1048576:.1f} MiB, zstd {zst / 1048576:.1f} MiB); "
      f"{repeat} runs each; median, min-max")
for n, v in runs.items():
    plain = "fs.img:" + n.split(":")[1]
    print(f"  {n:22} {med[n]:7.3f} s ({min(v):.3f}-{max(v):.3f})  "
          f"{mb * 1048576 / med[n] / 1e6:6.1f} MB/s  ratio plain / this: {med[plain] / med[n]:.2f}")
EOF
rm -f "$work/slow.img" "$work/fs.img"*
