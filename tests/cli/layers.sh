#!/usr/bin/env bash
# The parts of cli/ use one another one way only: a file may include headers
# of its own part and of the parts before it, never of a part after it, so
# that no two parts need each other. Usage: layers.sh CLI-FOLDER
set -euo pipefail
cli=${1:?usage: layers.sh CLI-FOLDER}
parts=(support image card report io station commands)

rank() { # part: its place in the order, or nothing when it is not a part
  local i
  for i in "${!parts[@]}"; do
    [ "${parts[$i]}" = "$1" ] && { echo "$i"; return 0; }
  done
  return 0
}

bad=0
for part in "${parts[@]}"; do
  mine=$(rank "$part")
  for file in "$cli/$part"/*.h "$cli/$part"/*.cpp; do
    [ -e "$file" ] || continue
    while IFS= read -r used; do
      theirs=$(rank "$used")
      [ -n "$theirs" ] || continue
      if [ "$theirs" -gt "$mine" ]; then
        echo "FAIL ${file#"$cli"/} includes $used/, a part after $part/"
        bad=1
      fi
    done < <(sed -n 's|^#include "\([a-z]*\)/.*|\1|p' "$file")
  done
done
# Every folder with sources is one of the parts.
for dir in "$cli"/*/; do
  name=$(basename "$dir")
  [ -n "$(rank "$name")" ] || { echo "FAIL $name/ is not among the parts"; bad=1; }
done
[ "$bad" -eq 0 ] && echo "ok: ${parts[*]}"
exit "$bad"
