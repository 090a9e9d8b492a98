# bash completion for the brevane command
_brevane() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local cmd=${COMP_WORDS[1]}
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "probe enhance batch merge tag version help --help --version" -- "$cur")
    return
  fi
  case $prev in
    --eq) mapfile -t COMPREPLY < <(compgen -W "podcast music voice none" -- "$cur"); return ;;
    --dehum) mapfile -t COMPREPLY < <(compgen -W "auto 50 60" -- "$cur"); return ;;
    --level) mapfile -t COMPREPLY < <(compgen -W "0 1 2 3 4 5 6 7 8 9 10" -- "$cur"); return ;;
    --denoise) mapfile -t COMPREPLY < <(compgen -W "0 1 2 3 4 5 6 7 8 9 10" -- "$cur"); return ;;
    --preset) mapfile -t COMPREPLY < <(compgen -W "podcast audiobook broadcast music" -- "$cur"); return ;;
    --target | --true-peak | --skip-within | --options | -j | --jobs | --shard | --suffix | -b | --bitrate | --rate | --bit-depth) return ;;
    --codec) mapfile -t COMPREPLY < <(compgen -W "aac alac libmp3lame flac pcm libopus libvorbis" -- "$cur"); return ;;
    --format) mapfile -t COMPREPLY < <(compgen -W "wav flac m4a mp4 mp3 ogg opus" -- "$cur"); return ;;
    --report) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return ;;
    --plot) mapfile -t COMPREPLY < <(compgen -f -X '!*.svg' -- "$cur"; compgen -d -- "$cur"); return ;;
    --html) mapfile -t COMPREPLY < <(compgen -f -X '!*.html' -- "$cur"; compgen -d -- "$cur"); return ;;
  esac
  local flags="--denoise --no-loudnorm --target --true-peak --preset --skip-within --repair-clicks --eq --normalize-peak --no-metadata --options --codec --bitrate --rate --bit-depth --no-dither --format --force --in-place --dry-run --strict --json --quiet --verbose --help --level --dehum"
  local opts
  case $cmd in
    probe) opts="--json --jobs --plot --help" ;;
    enhance) opts="$flags --plot" ;;
    batch) opts="--jobs --shard --report --resume --plan --album --html --recursive --suffix $flags" ;;
    merge) opts="--help" ;;
    tag) opts="--album --jobs --json --help" ;;
    version) opts="--help" ;;
    help) [ "$COMP_CWORD" -eq 2 ] && mapfile -t COMPREPLY < <(compgen -W "probe enhance batch merge tag version" -- "$cur"); return ;;
    *) return ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
  elif [ "$cmd" = batch ]; then
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
  elif [ "$cmd" != version ]; then
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}
complete -o filenames -F _brevane brevane
