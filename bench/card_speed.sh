#!/usr/bin/env bash
# Runs a command with block devices held to a card's speed (root):
#
#   bench/card_speed.sh [--write MB/S] [--read MB/S] DEVICE... -- COMMAND [ARG]...
#   bench/card_speed.sh --check DEVICE...
#
# The command, and every process it starts, runs in a control group of its
# own whose block I/O limits cap each DEVICE at --write and --read megabytes
# (10^6 bytes) a second, 20 and 60 by default, as an SD card in a USB reader
# writes and reads. Each device gets its own limit, so three devices take
# three times a card's bytes per second together, as three cards do. The
# group goes away when the command ends, whatever way it ends; the devices
# keep no limit afterwards.
#
# The kernel's throttle is used as it is found: cgroup v1's blkio
# (throttle.*_bps_device) or cgroup v2's io controller (io.max), when it is
# enabled below the root. Under cgroup v1, buffered writes that the kernel
# flushes later are not throttled: what it limits is direct I/O, as tavorin
# and dd oflag=direct do.
#
# Without a throttle here (no such controller, not root, not a block
# device) nothing is run and the exit status is 3, so that a benchmark can
# leave its card-speed figures out rather than time an unlimited device;
# --check says whether the devices could be throttled and exits 0 or 3.
# Otherwise the exit status is the command's.
set -euo pipefail

write_mbps=20
read_mbps=60
check=0
devices=()
usage() {
  echo "usage: $0 [--write MB/S] [--read MB/S] DEVICE... -- COMMAND [ARG]..." >&2
  echo "       $0 --check DEVICE..." >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --write) write_mbps=${2:-}; shift 2 || usage ;;
    --read) read_mbps=${2:-}; shift 2 || usage ;;
    --check) check=1; shift ;;
    --) shift; break ;;
    -*) usage ;;
    *) devices+=("$1"); shift ;;
  esac
done
[ "${#devices[@]}" -gt 0 ] || usage
[ "$check" = 1 ] || [ $# -gt 0 ] || usage
for rate in "$write_mbps" "$read_mbps"; do
  [[ $rate =~ ^[1-9][0-9]{0,5}$ ]] || {
    echo "card_speed.sh: a rate is whole megabytes a second (1-999999), not \"$rate\"" >&2
    exit 2
  }
done

unavailable() {
  echo "card_speed.sh: cannot throttle here: $*" >&2
  exit 3
}

# Each device as major:minor, the key of the kernel's limits.
keys=()
for dev in "${devices[@]}"; do
  [ -b "$dev" ] || unavailable "$dev is not a block device"
  keys+=("$((16#$(stat -L -c %t "$dev"))):$((16#$(stat -L -c %T "$dev")))")
done
[ "$(id -u)" -eq 0 ] || unavailable "needs root"

v1=/sys/fs/cgroup/blkio
v2=/sys/fs/cgroup
if [ -f "$v1/blkio.throttle.write_bps_device" ]; then
  parent=$v1
elif [ -f "$v2/cgroup.subtree_control" ] && grep -qw io "$v2/cgroup.subtree_control"; then
  parent=$v2
else
  unavailable "neither cgroup v1 blkio nor cgroup v2 io is enabled"
fi

group=$parent/tavorin-card-speed.$$
remove_group() {
  [ -d "$group" ] || return 0
  # Anything the command left running goes back where it came from: a
  # group with processes in it cannot be removed.
  local pid
  while read -r pid; do
    echo "$pid" >"$parent/cgroup.procs" 2>/dev/null || true
  done <"$group/cgroup.procs"
  rmdir "$group" 2>/dev/null || echo "card_speed.sh: could not remove $group" >&2
}
trap remove_group EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir "$group" || unavailable "cannot make a control group under $parent"

write_bps=$((write_mbps * 1000000))
read_bps=$((read_mbps * 1000000))
for key in "${keys[@]}"; do
  if [ "$parent" = "$v1" ]; then
    echo "$key $write_bps" >"$group/blkio.throttle.write_bps_device" &&
      echo "$key $read_bps" >"$group/blkio.throttle.read_bps_device"
  else
    echo "$key wbps=$write_bps rbps=$read_bps" >"$group/io.max"
  fi 2>/dev/null || unavailable "the kernel takes no limit for device $key"
done
[ "$check" = 0 ] || exit 0

# The command starts inside the group, so nothing it does escapes the limit.
set +e
(
  echo "$BASHPID" >"$group/cgroup.procs" || {
    echo "card_speed.sh: cannot enter $group" >&2
    exit 3
  }
  exec "$@"
)
status=$?
exit "$status"
