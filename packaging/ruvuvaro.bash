# Bash completion for ruvuvaro: its commands, --json where it applies, files
# after --scan and, for root, the quarantine's ids after the commands that
# take one.
_ruvuvaro() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur="${COMP_WORDS[COMP_CWORD]}"
        prev="${COMP_WORDS[COMP_CWORD-1]}"
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    local commands="--daemon --foreground --version --status --scan-quick --scan-full --scan
        --register --heartbeat --check-update --set-server --quarantine-list
        --quarantine-restore --quarantine-delete --quarantine-allow"
    local with_json="--status --scan-quick --scan-full --scan --quarantine-list"

    # The command: the first word, or the second after a leading --json.
    local first=1
    [[ ${words[1]} == --json ]] && first=2
    if (( cword <= first )); then
        if (( first == 2 )); then
            COMPREPLY=($(compgen -W "$with_json" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands --json" -- "$cur"))
        fi
        return
    fi
    local cmd=${words[first]}
    local json=""
    (( first == 1 )) && [[ " $with_json " == *" $cmd "* ]] && json="--json"
    case $cmd in
        --scan)
            if (( cword == first + 1 )); then
                COMPREPLY=($(compgen -f -- "$cur"))
                compopt -o filenames 2>/dev/null
            elif (( cword == first + 2 )); then
                COMPREPLY=($(compgen -W "$json" -- "$cur"))
            fi
            ;;
        --quarantine-restore|--quarantine-delete|--quarantine-allow)
            if (( cword == first + 1 )); then
                local ids
                ids=$(ruvuvaro --quarantine-list 2>/dev/null | awk 'NR > 1 && $1 ~ /^[0-9]+$/ { print $1 }')
                COMPREPLY=($(compgen -W "$ids" -- "$cur"))
            fi
            ;;
        --set-server)
            ;;
        *)
            (( cword == first + 1 )) && COMPREPLY=($(compgen -W "$json" -- "$cur"))
            ;;
    esac
}
complete -F _ruvuvaro ruvuvaro
