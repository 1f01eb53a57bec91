# bash completion for quillory-jobs: its commands, each command's options, the levels of
# --priority, and the ids of the user's jobs (their first 8 hex digits, which name a job
# unless another shares them), read through `quillory-jobs list --json`.

_quillory_jobs_ids() {
  "${COMP_WORDS[0]}" list --json 2>/dev/null |
    grep -o '"id":"{[0-9A-F]\{8\}' | cut -c8-
}

_quillory_jobs() {
  local cur prev command i
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local commands="add get list show wait suspend resume cancel complete priority"
  local levels="foreground high normal low"

  command=
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done
  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi

  case $prev in
    --priority) COMPREPLY=($(compgen -W "$levels" -- "$cur")); return ;;
    --name | --description | --timeout) return ;;
  esac

  local options="--help --version"
  case $command in
    add) options+=" --name --description --priority --complete --notify" ;;
    get) options+=" --name --description --priority --quiet --timeout" ;;
    list) options+=" --json --wide --all" ;;
    show) options+=" --name --json" ;;
    wait) options+=" --name --complete --quiet --timeout" ;;
    suspend | resume | cancel | complete | priority) options+=" --name" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi

  case $command in
    add | get) compopt -o default 2>/dev/null; COMPREPLY=() ;;
    list) ;;
    priority)
      # The job, then its level.
      local operands=0
      for ((i = i + 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} != -* && ${COMP_WORDS[i-1]} != --name ]] && ((operands++))
      done
      if ((operands == 0)); then
        COMPREPLY=($(compgen -W "$(_quillory_jobs_ids)" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "$levels" -- "$cur"))
      fi
      ;;
    *) COMPREPLY=($(compgen -W "$(_quillory_jobs_ids)" -- "$cur")) ;;
  esac
}

complete -F _quillory_jobs quillory-jobs
