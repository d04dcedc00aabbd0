# bash completion for sightcheck(1)
#
# Completes the flags -fetch, -gui, -outfile and -roots (one or two dashes, alone or in their
# "=" form), the values of -fetch=, commands for -gui, and environment variable names for
# -outfile and -roots. After the first repository path or "--" every word is a path.

_sightcheck() {
  # Words are taken from the line itself, so that "-flag=value" is one word whether or not "="
  # is in COMP_WORDBREAKS.
  local line="${COMP_LINE:0:COMP_POINT}"
  local cur="${line##*[[:space:]]}"
  local -a words
  read -r -a words <<<"${line:0:${#line}-${#cur}}"

  # Replies replace only what readline sees as the word, which after "=" is the value alone.
  local strip=""
  if [[ "$cur" == *=* && "${COMP_WORDBREAKS-}" == *=* ]]; then
    strip="${cur%%=*}="
  fi

  local i word expects_value="" in_flags=1
  for ((i = 1; i < ${#words[@]}; i++)); do
    word="${words[i]}"
    if [[ -n "$expects_value" ]]; then
      expects_value=""
    elif [[ "$word" == -- ]]; then
      in_flags=""
      break
    elif [[ ${#word} -lt 2 || "$word" != -* ]]; then
      in_flags=""
      break
    elif [[ "$word" =~ ^--?(gui|outfile|roots)$ ]]; then
      expects_value=1
    fi
  done

  COMPREPLY=()
  if [[ -z "$in_flags" ]]; then
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    return 0
  fi

  local flag="" value=""
  if [[ -n "$expects_value" ]]; then
    flag="${words[${#words[@]} - 1]##*-}"
    value="$cur"
  elif [[ "$cur" =~ ^--?(fetch|gui|outfile|roots)=(.*)$ ]]; then
    flag="${BASH_REMATCH[1]}"
    value="${BASH_REMATCH[2]}"
  fi

  local -a replies=()
  case "$flag" in
    fetch)
      mapfile -t replies < <(compgen -W "true false" -- "$value")
      ;;
    gui)
      mapfile -t replies < <(compgen -c -- "$value" | sort -u)
      ;;
    outfile | roots)
      mapfile -t replies < <(compgen -e -- "$value")
      if [[ "$flag" == outfile && "$value" == */* ]]; then
        mapfile -t -O "${#replies[@]}" replies < <(compgen -f -- "$value")
      fi
      ;;
    *)
      if [[ "$cur" == -* ]]; then
        local dashes="-"
        [[ "$cur" == --* ]] && dashes="--"
        local name
        for name in fetch gui outfile roots; do
          replies+=("$dashes$name" "$dashes$name=")
        done
        mapfile -t replies < <(compgen -W "${replies[*]}" -- "$cur")
        [[ ${#replies[@]} -eq 1 && "${replies[0]}" == *= ]] && compopt -o nospace 2>/dev/null
      else
        mapfile -t replies < <(compgen -d -- "$cur")
      fi
      COMPREPLY=("${replies[@]}")
      return 0
      ;;
  esac

  # A value typed after "=" keeps its flag unless readline already split it off.
  local prefix=""
  if [[ -z "$expects_value" && -z "$strip" ]]; then
    prefix="${cur%%=*}="
  fi
  local reply
  for reply in "${replies[@]}"; do
    COMPREPLY+=("$prefix$reply")
  done
  return 0
}

complete -F _sightcheck sightcheck
