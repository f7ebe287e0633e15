#!/usr/bin/env bash
# Speed and memory of `tavorin fuse` against dd, measured in one run so that
# the ratios hold even where absolute times are noisy.
#
#   bench/fuse_vs_dd.sh [--size-mb N] [--repeat N] [--tavorin PATH] [--no-loop]
#                       [--memory-sizes "128 1024"]
#
# For each target (a card image file and, as root, a loop device) it writes
# the same bytes (a small boot loader, a kernel and an N MiB root file system
# behind their size tags) with tavorin (with and without verification) and
# with dd (bs=2M conv=fsync, and oflag=direct), repeats each, and prints the
# median throughput and the ratio tavorin / dd. It then prints the cost of the
# verify pass against a plain direct read of the same bytes, and the peak
# resident memory of tavorin for images of the memory sizes.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
size_mb=512
repeat=3
tavorin="$here/build/native/cli/tavorin"
use_loop=1
memory_sizes="128 1024"
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) size_mb=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --tavorin) tavorin=$2; shift 2 ;;
    --no-loop) use_loop=0; shift ;;
    --memory-sizes) memory_sizes=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
[ -x "$tavorin" ] || { echo "no tavorin at $tavorin (build first)" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || use_loop=0

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tavorin-bench.XXXXXX")
loopdev=""
cleanup() {
  [ -n "$loopdev" ] && losetup -d "$loopdev" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A card of 8 GiB: high capacity, room for the root file system at its
# default sector. Sparse, so it costs only what is written.
card_sectors=16777216
rootfs_sector=3600000
mkcard() { rm -f "$1"; truncate -s $((card_sectors * 512)) "$1"; }

head -c 300000 /dev/urandom >"$work/boot.bin"
head -c 2000000 /dev/urandom >"$work/zImage"
head -c $((size_mb * 1048576)) /dev/urandom >"$work/rootfs.img"

# The three placements, as tavorin plans them, so dd writes the same sectors.
plan=$("$tavorin" plan --card "$(mkcard "$work/plan.img"; echo "$work/plan.img")" \
  --boot-loader "$work/boot.bin" --kernel "$work/zImage" \
  --rootfs "$work/rootfs.img" --rootfs-sector $rootfs_sector --json)
rm -f "$work/plan.img"
firsts=$(printf '%s' "$plan" | grep -o '"first": *[0-9]*' | grep -o '[0-9]*$' | tr '\n' ' ')
read -r boot_first kernel_first rootfs_first <<<"$firsts"
total_bytes=$(( 300000 + 2000000 + size_mb * 1048576 + 3 * 512 ))

drop_caches() { sync; [ "$(id -u)" -eq 0 ] && echo 3 >/proc/sys/vm/drop_caches || true; }
now_ns() { date +%s%N; }

tag_of() { # length -> one sector with the length in its last four bytes
  local n=$1
  head -c 508 /dev/zero
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((n & 255)) $(((n >> 8) & 255)) $(((n >> 16) & 255)) $(((n >> 24) & 255)))"
}
tag_of 300000 >"$work/boot.tag"
tag_of 2000000 >"$work/kernel.tag"
tag_of $((size_mb * 1048576)) >"$work/rootfs.tag"

dd_one() { # flags file first-sector card
  local flags=$1 file=$2 first=$3 card=$4
  # shellcheck disable=SC2086
  dd if="$work/$file.tag" of="$card" bs=512 seek=$((first - 1)) conv=notrunc,fsync status=none $flags
  dd if="$work/$file" of="$card" bs=2M oflag=seek_bytes seek=$((first * 512)) conv=notrunc,fsync status=none $flags
}

run_case() { # name card -> prints seconds
  local name=$1 card=$2 t0 t1
  drop_caches
  t0=$(now_ns)
  case "$name" in
    tavorin) "$tavorin" fuse --card "$card" --yes --boot-loader "$work/boot.bin" \
               --kernel "$work/zImage" --rootfs "$work/rootfs.img" >/dev/null ;;
    tavorin-no-verify) "$tavorin" fuse --card "$card" --yes --no-verify \
               --boot-loader "$work/boot.bin" --kernel "$work/zImage" \
               --rootfs "$work/rootfs.img" >/dev/null ;;
    dd-fsync)
      for s in "boot.bin $boot_first" "zImage $kernel_first" "rootfs.img $rootfs_first"; do
        set -- $s; dd_one "" "$1" "$2" "$card"; done ;;
    dd-direct)
      for s in "boot.bin $boot_first" "zImage $kernel_first" "rootfs.img $rootfs_first"; do
        set -- $s; dd_one "oflag=direct" "$1" "$2" "$card"; done ;;
    read-direct)
      dd if="$card" of=/dev/null bs=2M iflag=direct,skip_bytes,count_bytes \
        skip=$((rootfs_first * 512)) count=$((size_mb * 1048576)) status=none ;;
  esac
  t1=$(now_ns)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", (b - a) / 1e9 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

bench_target() { # label card
  local label=$1 card=$2 name
  declare -A secs
  for name in dd-fsync dd-direct tavorin-no-verify tavorin read-direct; do
    secs[$name]=$(for _ in $(seq "$repeat"); do run_case "$name" "$card"; done | median)
  done
  echo
  echo "== $label ($size_mb MiB root file system, $repeat runs each, median)"
  for name in dd-fsync dd-direct tavorin-no-verify tavorin; do
    awk -v n="$name" -v s="${secs[$name]}" -v b="$total_bytes" \
      'BEGIN { printf "  %-18s %8.3f s  %8.1f MB/s\n", n, s, b / s / 1e6 }'
  done
  local best_dd
  best_dd=$(printf '%s\n%s\n' "${secs[dd-fsync]}" "${secs[dd-direct]}" | sort -g | head -1)
  awk -v d="$best_dd" -v t="${secs[tavorin-no-verify]}" -v v="${secs[tavorin]}" \
      -v r="${secs[read-direct]}" 'BEGIN {
    printf "  ratio tavorin/faster-dd throughput: %.2f without verify, %.2f with verify\n", d / t, d / v
    printf "  verify pass: %.3f s; plain direct read of the root file system: %.3f s\n", v - t, r
  }'
}

echo "tavorin benchmark: $(nproc) cores, $(uname -r)"
mkcard "$work/card.img"
bench_target "card image file" "$work/card.img"
rm -f "$work/card.img"

if [ "$use_loop" = 1 ]; then
  mkcard "$work/loop.img"
  loopdev=$(losetup -f --show "$work/loop.img")
  bench_target "loop device $loopdev" "$loopdev"
  losetup -d "$loopdev"; loopdev=""
  rm -f "$work/loop.img"
else
  echo; echo "== loop device: skipped (needs root)"
fi

echo
echo "== peak resident memory of tavorin fuse"
for mb in $memory_sizes; do
  head -c $((mb * 1048576)) /dev/zero | tr '\0' '\132' >"$work/mem.img"
  mkcard "$work/card.img"
  kb=$( { /usr/bin/time -f '%M' "$tavorin" fuse --card "$work/card.img" --yes \
          --rootfs "$work/mem.img" >/dev/null; } 2>&1 | tail -1)
  echo "  $mb MiB image: ${kb} KiB"
  rm -f "$work/mem.img" "$work/card.img"
done
