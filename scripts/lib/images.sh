# Sourced by scripts that need demo or test images.
#
# make_image FILE LABEL BYTES writes an image of BYTES bytes made of 512-byte
# records "LABEL sector N ....", so that any sector read from a card names
# its image and its place in it.
make_image() {
  awk -v label="$2" -v n=$(( ($3 + 511) / 512 )) 'BEGIN {
    for (i = 0; i < n; i++) {
      s = sprintf("%s sector %d ", label, i)
      while (length(s) < 511) s = s "."
      printf "%s\n", s
    } }' | head -c "$3" >"$1"
}
