# bash completion for tavorin(1): commands, options, image files, the
# --save directory, and for --card (as often as there are cards) the block
# devices `tavorin list` would fuse, by their /dev/ paths, next to card
# image files. Installed as share/bash-completion/completions/tavorin; needs
# nothing but bash (bash-completion's helpers are used when loaded).

# The devices `tavorin list --json` accepts, one per line. jq reads the JSON
# when it is there; otherwise a small tokenizer does: whole strings are read
# as one token, so no brace or key inside a model name can mislead it.
_tavorin_cards() {
  local json
  json=$(timeout 5 "$1" list --json 2>/dev/null) || return 0
  if command -v jq >/dev/null 2>&1; then
    jq -r '.devices[]? | select(.accepted == true) | .device' <<<"$json" 2>/dev/null
    return 0
  fi
  local token device= accepted=
  while IFS= read -r token; do
    case $token in
      '{') device= accepted= ;;
      '}') [ "$accepted" = true ] && [ -n "$device" ] && printf '%s\n' "$device"
           device= accepted= ;;
      '"device"'*) device=${token#*:}; device=${device#*\"}; device=${device%\"} ;;
      '"accepted"'*) accepted=${token##*[[:space:]:]} ;;
    esac
  done < <(grep -oE '"device"[[:space:]]*:[[:space:]]*"([^"\\]|\\.)*"|"accepted"[[:space:]]*:[[:space:]]*(true|false)|"([^"\\]|\\.)*"|[{}]' <<<"$json")
}

# Files (and directories to walk into) for the current word.
_tavorin_files() {
  if declare -F _filedir >/dev/null; then
    _filedir
  else
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY+=($(compgen -f -- "$1"))
  fi
}

_tavorin() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  local command= i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      plan | fuse | verify | inspect | list | help) command=${COMP_WORDS[i]}; break ;;
    esac
  done

  case $prev in
    --boot-loader | --kernel | --rootfs | --nand-boot-loader)
      _tavorin_files "$cur"
      return 0 ;;
    --card)
      local IFS=$'\n' card file
      for card in $(_tavorin_cards "${COMP_WORDS[0]}"); do
        [[ $card == "$cur"* ]] && COMPREPLY+=("$card")
      done
      # Card image files too, but not under /dev: there only a device that
      # `tavorin list` accepts can be a card.
      if [[ $cur != /dev/* ]]; then
        if [ ${#COMPREPLY[@]} -eq 0 ]; then
          _tavorin_files "$cur"
        else
          # Among local files a device keeps its whole /dev/ path: bash's
          # file name display would show it as a bare name, like a file
          # here. Directories get their slash by hand, for the same reason.
          for file in $(compgen -f -- "$cur"); do
            [ -d "$file" ] && file+=/
            COMPREPLY+=("$file")
          done
          [ ${#COMPREPLY[@]} -eq 1 ] && [[ ${COMPREPLY[0]} == */ ]] &&
            compopt -o nospace 2>/dev/null
        fi
      fi
      unset IFS
      return 0 ;;
    --save)
      # An existing directory; tavorin never creates it.
      compopt -o filenames 2>/dev/null
      local IFS=$'\n'
      COMPREPLY=($(compgen -d -- "$cur"))
      return 0 ;;
    --rootfs-sector)
      COMPREPLY=($(compgen -W 3600000 -- "$cur"))
      return 0 ;;
    --nand-sector)
      COMPREPLY=($(compgen -W 3800000 -- "$cur"))
      return 0 ;;
  esac

  local options
  case $command in
    '') options='plan fuse verify inspect list help --help --version' ;;
    help)
      # `tavorin help COMMAND`: one command, then nothing more.
      [ "$prev" = help ] &&
        COMPREPLY=($(compgen -W 'plan fuse verify inspect list --help
                                 --version' -- "$cur"))
      return 0 ;;
    plan) options='--card --boot-loader --kernel --rootfs --rootfs-sector
                   --nand-boot-loader --nand-sector --json --help' ;;
    fuse) options='--card --boot-loader --kernel --rootfs --rootfs-sector
                   --nand-boot-loader --nand-sector --no-verify --yes --json --help' ;;
    verify) options='--card --boot-loader --kernel --rootfs --rootfs-sector
                     --nand-boot-loader --nand-sector --json --help' ;;
    inspect) options='--card --rootfs-sector --nand-sector --json --save
                      --help' ;;
    list) options='--json --help' ;;
  esac
  # Every option is given once, but --card once per card: offer only those
  # not on the line yet, and --card always.
  local word left=
  for word in $options; do
    [ "$word" = --card ] && { left+=" $word"; continue; }
    for ((i = 1; i < COMP_CWORD; i++)); do
      [ "${COMP_WORDS[i]}" = "$word" ] && continue 2
    done
    left+=" $word"
  done
  COMPREPLY=($(compgen -W "$left" -- "$cur"))
}

complete -F _tavorin tavorin
