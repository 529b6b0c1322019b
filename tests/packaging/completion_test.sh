#!/usr/bin/env bash
# The bash completions of kestrunctl and halvornd, run as bash-completion
# runs them: the commands that kestrunctl --help lists, each command's own
# options, rule files, and halvornd's options and their values.
#
#   completion_test.sh SOURCE-DIR BIN-DIR...   (the folders of the programs)
set -uo pipefail
loader=/usr/share/bash-completion/bash_completion
[ -r "$loader" ] || { echo "bash-completion is not installed: skipped"; exit 77; }

source_dir=$1
shift
for dir in "$@"; do PATH=$(realpath "$dir"):$PATH; done
# shellcheck source=/dev/null
source "$loader"
# shellcheck source=/dev/null
source "$source_dir/data/completion/kestrunctl.bash"
# shellcheck source=/dev/null
source "$source_dir/data/completion/halvornd.bash"

status=0
# expect "WORDS" "EXPECTED REPLIES" : the replies to completing the last word.
expect() {
  local line=$1 wanted=$2 function
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  function=_${COMP_WORDS[0]}
  "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
  if [ "$got" != "$wanted" ]; then
    echo "completing '$line': got '$got', wanted '$wanted'" >&2
    status=1
  fi
}

# The commands, as kestrunctl --help lists them.
commands=$(kestrunctl --help | sed -nE 's/^(usage: +| +)kestrunctl +([a-z][a-z-]*).*/\2/p' | sort -u)
[ -n "$commands" ] || { echo "kestrunctl --help lists no command" >&2; exit 1; }
expect "kestrunctl " "$(printf '%s\n' $commands --help | sort | tr '\n' ' ' | sed 's/ $//')"
expect "kestrunctl sh" "show"
expect "kestrunctl apply x.Kestrun --" "--json --notify --watch"
expect "kestrunctl compile x.Kestrun --" "--notify --out-dir"
# add's options go on over the lines of its usage; set takes the same.
add_options="--address --disabled --from --incoming --interface --keep-client-address --name --outgoing --reflection --tcp --to --udp"
expect "kestrunctl add x.Kestrun --" "$add_options"
expect "kestrunctl set x.Kestrun --" "$add_options"
expect "kestrunctl show x.Kestrun --" "--json"
expect "kestrunctl apply x.Kestrun --notify incoming,o" "incoming,outgoing"

# Rule files, and folders to go into, but no other file.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/sub"
touch "$work/web.Kestrun" "$work/notes.txt"
cd "$work" || exit 1
expect "kestrunctl show " "sub web.Kestrun"

expect "halvornd --backend " "nft sim"
expect "halvornd --fl" "--flush-on-exit"
expect "halvornd simulate " "tcp udp"
expect "halvornd simulate tcp " "incoming outgoing"
expect "halvornd simulate --device-dir sub udp " "incoming outgoing"
expect "halvornd t" "take-down"
expect "halvornd take-down --" "--help --state-dir"
expect "halvornd take-down --state-dir " "sub"

[ "$status" -ne 0 ] || echo "completions as expected"
exit "$status"
