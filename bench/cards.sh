#!/usr/bin/env bash
# Speed of `tavorin fuse` on devices, as ratios measured in one run (root):
#
#   bench/cards.sh [--size-mb N] [--card-mb N] [--repeat N] [--cards N]
#                  [--tavorin PATH] [--pipeline-bench PATH]
#
# 1. An unthrottled loop device over a file on this disk, its region written
#    once before timing (as on a card): `fuse --no-verify` against
#    `dd bs=4M oflag=direct` writing the same size tag and image, with the
#    caches dropped before every run (cold) and without (warm).
# 2. One card-speed device (bench/card_speed.sh, 20 MB/s write and 60 MB/s
#    read): `fuse --no-verify` against the time the card's write limit
#    allows for the same bytes, and `fuse` with verify against write-limit
#    plus read-limit time.
# 3. --cards card-speed devices at once: the wall time of one fuse with
#    verify writing them all, against one card alone.
# With --pipeline-bench (build/<dir>/bench/pipeline_bench), every row also
# runs the write pipeline on its own, without the command's checks and
# without verify, so that the pipeline's share of a run shows apart.
# Where the kernel offers no throttle (see bench/card_speed.sh), rows 2 and 3
# are left out and the output says so.
# Ratios of 1.00 or more mean tavorin was at least as fast as the reference.
set -euo pipefail
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")/.." && pwd)
size_mb=512
card_mb=128
repeat=3
cards=4
tavorin="$here/build/native/cli/tavorin"
pipeline_bench=""
card_speed="$here/bench/card_speed.sh"
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) size_mb=$2; shift 2 ;;
    --card-mb) card_mb=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --cards) cards=$2; shift 2 ;;
    --tavorin) tavorin=$2; shift 2 ;;
    --pipeline-bench) pipeline_bench=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
[ -x "$tavorin" ] || { echo "no tavorin at $tavorin (build first)" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "bench/cards.sh needs root (loop devices, caches, throttling)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tavorin-cards.XXXXXX")
loops=()
cleanup() {
  local d
  for d in ${loops[@]+"${loops[@]}"}; do losetup -d "$d" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Cards of 8 GiB, sparse; the root file system at a typed sector.
card_sectors=16777216
rootfs_sector=3600000
attach() { # name: $attached becomes a loop device over a new sparse card
  # Not in a subshell, so that cleanup learns of every device attached.
  truncate -s $((card_sectors * 512)) "$work/$1.img"
  attached=$(losetup -f --show "$work/$1.img")
  loops+=("$attached")
}
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }
now_us() { echo $(($(date +%s%N) / 1000)); }

head -c $((size_mb * 1048576)) /dev/urandom >"$work/big.img"
head -c $((card_mb * 1048576)) /dev/urandom >"$work/small.img"

# Where fuse puts the size tag: dd writes the same sector, then the image.
truncate -s $((card_sectors * 512)) "$work/plan.img"
"$tavorin" plan --card "$work/plan.img" --rootfs "$work/big.img" \
  --rootfs-sector $rootfs_sector --json >"$work/plan.json"
rm -f "$work/plan.img"
tag_sector=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["cards"][0]["slots"][0]["size_tag"])' "$work/plan.json")
tag_of() { # length -> one sector with the length, little-endian, at its end
  local n=$1
  head -c 508 /dev/zero
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((n & 255)) $(((n >> 8) & 255)) \
    $(((n >> 16) & 255)) $(((n >> 24) & 255)))"
}
tag_of $((size_mb * 1048576)) >"$work/big.tag"

fuse() { # image verify(0/1) device... : one fuse of the image on every device
  local image=$1 verify=$2 d args=()
  shift 2
  for d in "$@"; do args+=(--card "$d"); done
  [ "$verify" = 1 ] || args+=(--no-verify)
  "$tavorin" fuse --yes "${args[@]}" --rootfs "$image" --rootfs-sector $rootfs_sector >/dev/null
}
dd_direct() { # device
  dd if="$work/big.tag" of="$1" bs=512 seek="$tag_sector" oflag=direct conv=fsync status=none
  dd if="$work/big.img" of="$1" bs=4M oflag=direct,seek_bytes seek=$(((tag_sector + 1) * 512)) \
    conv=fsync status=none
}
pipeline() { # image device...
  local image=$1; shift
  "$pipeline_bench" --image "$image" --tag-sector "$tag_sector" "$@" >/dev/null
}

# Whatever wrote last, the device must hold the image behind its size tag,
# or the figures are moot.
check_card() { # device image
  local bytes
  bytes=$(stat -c %s "$2")
  cmp -s -n $((512 + bytes)) <(tag_of "$bytes"; cat "$2") \
    <(dd if="$1" bs=1M iflag=skip_bytes,count_bytes skip=$((tag_sector * 512)) \
        count=$((512 + bytes)) status=none) ||
    { echo "$1 does not hold $2 behind its size tag" >&2; exit 1; }
}

# card_speed.sh runs a program: the functions above reach it through bash.
export -f fuse pipeline
export tavorin rootfs_sector pipeline_bench tag_sector
throttled() { # device... -- function args...
  local devs=()
  while [ "$1" != -- ]; do devs+=("$1"); shift; done
  shift
  "$card_speed" --write 20 --read 60 "${devs[@]}" -- bash -c '"$@"' _ "$@"
}

times="$work/times"
: >"$times"
record() { # row case command...: runs it, appends "row case seconds"
  local row=$1 name=$2 t0 t1
  shift 2
  t0=$(now_us)
  "$@"
  t1=$(now_us)
  echo "$row $name $(((t1 - t0)))" >>"$times"
}

echo "tavorin cards benchmark: $(nproc) cores, $(uname -r), $tavorin"

# Row 1: unthrottled loop device.
attach fast; dev=$attached
dd_direct "$dev" # allocates the region once, as a card has it
for r in $(seq "$repeat"); do
  for temp in cold warm; do
    cases=(dd fuse)
    [ -z "$pipeline_bench" ] || cases+=(pipeline)
    for c in "${cases[@]}"; do
      if [ "$temp" = cold ]; then drop_caches; else
        # Warm: the image is in the page cache, as after a first run.
        cat "$work/big.img" >/dev/null
      fi
      case $c in
        dd) record "loop-$temp" dd dd_direct "$dev" ;;
        fuse) record "loop-$temp" fuse fuse "$work/big.img" 0 "$dev" ;;
        pipeline) record "loop-$temp" pipeline pipeline "$work/big.img" "$dev" ;;
      esac
    done
  done
done

check_card "$dev" "$work/big.img"

# Rows 2 and 3: card-speed devices, where the kernel can hold them to it.
slow=()
for i in $(seq "$cards"); do attach "card$i"; slow+=("$attached"); done
throttle=0
if "$card_speed" --check "${slow[@]}"; then throttle=1; fi
if [ "$throttle" = 1 ]; then
  for d in "${slow[@]}"; do # their regions allocated before timing
    dd if="$work/small.img" of="$d" bs=4M oflag=direct,seek_bytes \
      seek=$(((tag_sector + 1) * 512)) status=none
  done
  for r in $(seq "$repeat"); do
    drop_caches
    record card-one no-verify throttled "${slow[0]}" -- fuse "$work/small.img" 0 "${slow[0]}"
    drop_caches
    record card-one verify throttled "${slow[0]}" -- fuse "$work/small.img" 1 "${slow[0]}"
    drop_caches
    record card-many verify throttled "${slow[@]}" -- fuse "$work/small.img" 1 "${slow[@]}"
    if [ -n "$pipeline_bench" ]; then
      drop_caches
      record card-one pipeline throttled "${slow[0]}" -- pipeline "$work/small.img" "${slow[0]}"
      drop_caches
      record card-many pipeline throttled "${slow[@]}" -- pipeline "$work/small.img" "${slow[@]}"
    fi
  done
  for d in "${slow[@]}"; do check_card "$d" "$work/small.img"; done
fi
echo "checked: every device written holds the image behind its size tag"

python3 - "$times" "$size_mb" "$card_mb" "$repeat" "$cards" "$throttle" <<'EOF'
import statistics, sys
times, size_mb, card_mb, repeat, cards, throttle = sys.argv[1], *map(int, sys.argv[2:])
runs = {}
for line in open(times):
    row, name, us = line.split()
    runs.setdefault((row, name), []).append(int(us) / 1e6)
med = {k: statistics.median(v) for k, v in runs.items()}
def show(k):
    v = runs[k]
    return f"{med[k]:7.3f} s ({min(v):.3f}-{max(v):.3f})"
print(f"\n== unthrottled loop device, {size_mb} MiB image, {repeat} runs each (median, min-max)")
for temp in ("cold", "warm"):
    row = f"loop-{temp}"
    for name in ("dd", "fuse", "pipeline"):
        if (row, name) in runs:
            print(f"  {temp} {name:9} {show((row, name))}")
    print(f"  {temp}: ratio fuse --no-verify / dd bs=4M oflag=direct (speed): "
          f"{med[(row, 'dd')] / med[(row, 'fuse')]:.2f}")
    if (row, "pipeline") in runs:
        print(f"  {temp}: ratio pipeline / dd bs=4M oflag=direct (speed): "
              f"{med[(row, 'dd')] / med[(row, 'pipeline')]:.2f}")
if not throttle:
    print("\n== card speed and several cards: skipped (no block I/O throttle here; "
          "see bench/card_speed.sh)")
    sys.exit(0)
bytes_ = card_mb * 1048576 + 512
write_limit, read_limit = bytes_ / 20e6, bytes_ / 60e6
print(f"\n== card speed (20 MB/s write, 60 MB/s read), {card_mb} MiB image")
print(f"  limits: write {write_limit:.3f} s, write+read {write_limit + read_limit:.3f} s")
for name in ("no-verify", "verify", "pipeline"):
    if ("card-one", name) in runs:
        print(f"  one card {name:9} {show(('card-one', name))}")
print(f"  fuse --no-verify at {100 * write_limit / med[('card-one', 'no-verify')]:.1f} % of the write limit")
print(f"  fuse with verify at {100 * (write_limit + read_limit) / med[('card-one', 'verify')]:.1f} % "
      f"of write+read limit time")
print(f"\n== {cards} cards at once against one")
print(f"  fuse with verify, {cards} cards: {show(('card-many', 'verify'))}")
print(f"  ratio wall time {cards} cards / one card: "
      f"{med[('card-many', 'verify')] / med[('card-one', 'verify')]:.2f}")
if ("card-many", "pipeline") in runs:
    print(f"  pipeline, no verify, {cards} cards: {show(('card-many', 'pipeline'))}")
    print(f"  ratio wall time {cards} cards / one card (pipeline, no verify): "
          f"{med[('card-many', 'pipeline')] / med[('card-one', 'pipeline')]:.2f}")
EOF
