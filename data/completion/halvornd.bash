# bash completion for halvornd: its options, their values, the connection
# that `halvornd simulate` runs, and the options of `halvornd take-down`.

_halvornd() {
    local cur prev words cword
    _init_completion || return

    case $prev in
        --backend)
            COMPREPLY=($(compgen -W 'sim nft' -- "$cur"))
            return
            ;;
        --device-dir | --state-dir)
            _filedir -d
            return
            ;;
        --group)
            COMPREPLY=($(compgen -g -- "$cur"))
            return
            ;;
        --interface-version | --log-group)
            return
            ;;
    esac

    if [[ ${words[1]} == simulate ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--device-dir --help' -- "$cur"))
            return
        fi
        # tcp|udp outgoing|incoming PORT [PEER], after any --device-dir DIR.
        local i positional=0
        for ((i = 2; i < cword; i++)); do
            if [[ ${words[i]} == --device-dir ]]; then
                ((i++))
            elif [[ ${words[i]} != -* ]]; then
                ((positional++))
            fi
        done
        case $positional in
            0) COMPREPLY=($(compgen -W 'tcp udp' -- "$cur")) ;;
            1) COMPREPLY=($(compgen -W 'outgoing incoming' -- "$cur")) ;;
        esac
        return
    fi

    if [[ ${words[1]} == take-down ]]; then
        COMPREPLY=($(compgen -W '--state-dir --help' -- "$cur"))
        return
    fi

    local options
    options=$("${words[0]}" --help 2>/dev/null | sed -n '/^usage:/,/^$/p' |
        grep -oE -- '--[a-z][a-z-]*' | sort -u)
    if [[ $cword -eq 1 ]]; then
        COMPREPLY=($(compgen -W "simulate take-down $options --help" -- "$cur"))
    else
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    fi
} &&
    complete -F _halvornd halvornd
