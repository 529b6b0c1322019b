# bash completion for kestrunctl: its commands and options as its --help
# lists them, rule files (*.Kestrun) for the commands that read one.

_kestrunctl() {
    local cur prev words cword
    _init_completion || return

    local help
    help=$("${words[0]}" --help 2>/dev/null)

    case $prev in
        --out-dir)
            _filedir -d
            return
            ;;
        --notify)
            # A comma-separated list: complete the word after the last comma.
            local done_part=${cur%"${cur##*,}"}
            COMPREPLY=($(compgen -P "$done_part" -W 'incoming outgoing reflection none' \
                -- "${cur##*,}"))
            compopt -o nospace 2>/dev/null
            return
            ;;
    esac

    if [[ $cword -eq 1 ]]; then
        local commands
        commands=$(sed -nE 's/^(usage: +| +)kestrunctl +([a-z][a-z-]*).*/\2/p' <<<"$help")
        COMPREPLY=($(compgen -W "$commands --help" -- "$cur"))
        return
    fi

    if [[ $cur == -* ]]; then
        # The options on the command's own usage line and the lines that go
        # on with it (indented, starting with "["). set takes those of add.
        local command=${words[1]} line
        [[ $command == set ]] && command=add
        line=$(awk -v command="$command" '
            $0 ~ "^(usage: +| +)kestrunctl +" command "( |$)" { on = 1; print; next }
            on && /^ +\[/ { print; next }
            { on = 0 }' <<<"$help")
        COMPREPLY=($(compgen -W "$(grep -oE -- '--[a-z][a-z-]*' <<<"$line")" -- "$cur"))
        return
    fi

    _filedir Kestrun
} &&
    complete -F _kestrunctl kestrunctl
