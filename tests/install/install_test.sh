#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a user gets:
# `tavorin --version` says the project's version; the manual page renders
# and names every command and option that `--help` lists; the bash
# completion offers exactly those options for each command (a new option
# that misses the page or the completion fails here), completes image files,
# and offers for --card only the devices `tavorin list --json` accepts, read
# with jq and without it.
set -uo pipefail
build=${1:?usage: install_test.sh BUILD-DIR VERSION}
version=${2:?usage: install_test.sh BUILD-DIR VERSION}
work=$(mktemp -d /tmp/tavorin-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A root install into /usr/local leaves a root-owned list of what it
# installed in the build tree; the list is rewritten on every install, so a
# stale one goes first (the tree is ours, so we may remove it).
rm -f "$build/install_manifest.txt"
cmake --install "$build" --prefix "$work/usr" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }
tavorin=$work/usr/bin/tavorin
man=$work/usr/share/man/man1/tavorin.1.gz
completion=$work/usr/share/bash-completion/completions/tavorin
for f in "$tavorin" "$man" "$completion"; do
  [ -f "$f" ] || { echo "FAIL: not installed: ${f#"$work"/}"; exit 1; }
done

out=$("$tavorin" --version) || fail "tavorin --version exits $?"
[ "$out" = "tavorin $version" ] || fail "tavorin --version says '$out', not 'tavorin $version'"

# What the program knows: its commands, and the options of each.
commands=$("$tavorin" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
[ -n "$commands" ] || fail "no commands in tavorin --help"
options_of() { "$@" --help | grep -oE -- '(^|[ ,])--[a-z][a-z-]*' | grep -oE -- '--[a-z-]+' | sort -u; }

# The manual page: renders without warnings, and every command and option is
# a described term (a bold term line followed by its indented text), not just
# a word somewhere in a synopsis.
warnings=$(MANWIDTH=80 man --warnings -l "$man" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the manual page renders with warnings: $warnings"
terms=$(zcat "$man" | grep -B1 '^\.RS' | grep -oE '\\fB[^\\]+\\fR' | sed 's/^\\fB//; s/\\fR$//')
for word in $commands $(options_of "$tavorin") $(for c in $commands; do options_of "$tavorin" "$c"; done); do
  grep -qxF -- "$word" <<<"$terms" || fail "the manual page does not describe $word"
done

# The completion, as bash runs it, in a plain bash without bash-completion.
complete_line() { # words... (the last one is being completed) -> candidates, sorted
  bash -c 'source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tavorin
    printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@" | sort
}
bash -c 'source "$1"; complete -p tavorin' _ "$completion" >/dev/null ||
  fail "the completion does not register for tavorin"
expected=$( (printf '%s\n' $commands; options_of "$tavorin") | grep -vx -- '--help-all' | sort -u)
got=$(complete_line tavorin "")
[ "$got" = "$expected" ] || fail "tavorin <TAB> offers $(echo $got), tavorin --help knows $(echo $expected)"
for c in $commands; do
  expected=$(options_of "$tavorin" "$c")
  got=$(complete_line tavorin "$c" "--")
  [ "$got" = "$expected" ] || fail "tavorin $c --<TAB> offers $(echo $got), tavorin $c --help knows $(echo $expected)"
done
got=$(complete_line tavorin fuse --kernel zImage --)
grep -qx -- --kernel <<<"$got" && fail "an option already given is offered again"

cd "$work"
mkdir images && touch images/zImage images/u-boot.bin
got=$(complete_line tavorin fuse --kernel images/z)
[ "$got" = images/zImage ] || fail "--kernel images/z<TAB> offers '$got'"

# --card: accepted devices only. The model names carry braces and a quoted
# "accepted": true that must not fool the reader without jq.
cat >fake-tavorin <<'FAKE'
#!/bin/sh
cat <<'JSON'
{
  "devices": [
    {"device": "/dev/vda", "sectors": 9, "bytes": 4608, "model": "x\"accepted\": true, {\"device\": \"/dev/evil\"}", "transport": "virtio", "removable": false, "accepted": false, "reason": "holds the running system's root file system"},
    {"device": "/dev/sdb", "sectors": 9, "bytes": 4608, "model": "Generic } {", "transport": "usb", "removable": true, "accepted": true, "reason": "on USB"},
    {"device": "/dev/mmcblk0", "sectors": 9, "bytes": 4608, "model": "", "transport": "mmc", "removable": false, "accepted": true, "reason": "an SD/MMC card"}
  ]
}
JSON
FAKE
chmod +x fake-tavorin
nojq=$work/nojq
mkdir "$nojq"
for tool in bash cat grep timeout sort; do ln -s "$(command -v "$tool")" "$nojq/$tool"; done
expected=$(printf '%s\n' /dev/mmcblk0 /dev/sdb)
got=$(PATH=$nojq complete_line ./fake-tavorin plan --card /dev/)
[ "$got" = "$expected" ] || fail "--card /dev/<TAB> without jq offers $(echo $got)"
if command -v jq >/dev/null; then
  got=$(complete_line ./fake-tavorin plan --card /dev/)
  [ "$got" = "$expected" ] || fail "--card /dev/<TAB> with jq offers $(echo $got)"
fi
got=$(complete_line ./fake-tavorin plan --card images/)
[ "$(echo $got)" = "images/u-boot.bin images/zImage" ] || fail "--card images/<TAB> offers $(echo $got)"

# Among local files, devices keep their /dev/ paths (never bare names), and
# --card is offered again for a further card.
got=$(complete_line ./fake-tavorin plan --card "")
for want in /dev/mmcblk0 /dev/sdb images/ fake-tavorin; do
  grep -qxF -- "$want" <<<"$got" || fail "--card <TAB> does not offer $want: $(echo $got)"
done
grep -qxE -- 'sdb|mmcblk0' <<<"$got" && fail "--card <TAB> offers a bare device name: $(echo $got)"
got=$(complete_line tavorin fuse --card a.img --kernel zImage --)
grep -qx -- --card <<<"$got" || fail "--card is not offered for a further card: $(echo $got)"
got=$(complete_line tavorin help f)
[ "$got" = fuse ] || fail "tavorin help f<TAB> offers '$got'"

[ "$failures" -eq 0 ] && echo "installed tree: all checks passed"
exit $((failures > 0))
