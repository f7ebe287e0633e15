#!/usr/bin/env bash
# The main job on a fresh machine (after scripts/setup.sh): build the
# command-line fuser, make demo boot images whose every sector says what it
# is, make a sparse demo card image, show the plan, fuse it, and show what
# landed on the card. Everything goes under build/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/owner.sh
keep_build_with_owner
root=$PWD
demo=$root/build/demo
tavorin=$root/build/native/cli/tavorin

echo "== building tavorin"
cmake -S . -B build/native -DTAVORIN_WERROR=ON >/dev/null
cmake --build build/native --target tavorin -j "$(nproc)" >/dev/null

mkdir -p "$demo"
cd "$demo"

. "$root/scripts/lib/images.sh"

echo "== making demo images in build/demo"
make_image u-boot-movi.bin "VELTRANE DEMO SD BOOT LOADER" 307200
make_image zImage "VELTRANE DEMO KERNEL" 2000000
make_image root-qtopia.img "VELTRANE DEMO ROOT FILE SYSTEM" 10000000
make_image u-boot.bin "VELTRANE DEMO NAND BOOT LOADER" 200000
ls -l u-boot-movi.bin zImage root-qtopia.img u-boot.bin

# A 4 GB card as sold (7744512 sectors); sparse, so it costs only the
# sectors written.
rm -f card.img
truncate -s $((7744512 * 512)) card.img
echo "== demo card image: build/demo/card.img, $((7744512 * 512)) bytes (sparse)"

slots=(--boot-loader u-boot-movi.bin --kernel zImage --rootfs root-qtopia.img
       --nand-boot-loader u-boot.bin)

echo
echo "== tavorin plan --card card.img ${slots[*]}"
"$tavorin" plan --card card.img "${slots[@]}"

echo
echo "== tavorin fuse --card card.img ${slots[*]} --yes"
"$tavorin" fuse --card card.img "${slots[@]}" --yes

echo
echo "== what the card holds now, read back with dd"
"$tavorin" plan --card card.img "${slots[@]}" --json >plan.json
python3 -c '
import json, sys
for slot in json.load(open(sys.argv[1]))["cards"][0]["slots"]:
    print(slot["slot"], slot["size_tag"], slot["first"])
' plan.json |
  while read -r slot tag first; do
    length=$(dd if=card.img bs=512 skip="$tag" count=1 status=none | od -An -tu4 -j508 -N4 | tr -d ' ')
    text=$(dd if=card.img bs=512 skip="$first" count=1 status=none | head -c 40)
    printf '  %-17s size tag at %-9s says %-9s bytes; sector %-9s reads "%s"\n' \
      "$slot" "$tag" "$length" "$first" "$text"
  done
echo
echo "Done: the fused demo card is build/demo/card.img. To fuse these images"
echo "onto a real card, find it with 'build/native/cli/tavorin list', then run"
echo "  build/native/cli/tavorin fuse --card /dev/sdX ${slots[*]}"
echo "(from build/demo); it shows the plan and asks before writing."
