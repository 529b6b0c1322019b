#!/usr/bin/env bash
# Holds a manual page to the program's --help: every option (-x, --name) and
# every command (the word after the program's name on a usage line, or each
# of the words "a|b|c" there) that
# --help lists is in the page, and every one the page names is in --help.
# The page's options are the dashed words of its text; its commands are the
# first words of the .TP items of its COMMANDS section.
#
#   man_page_test.sh PAGE PROGRAM
set -euo pipefail

page=$1
program=$2
name=$(basename "$program")

help=$("$program" --help 2>&1) || { echo "$name --help failed" >&2; exit 1; }

# -x and --name, where a word begins (so "rules-1" or "Ctrl-C" are none).
options() {
  grep -oE '(^|[][ ,|(])--?[A-Za-z][A-Za-z0-9-]*' | sed -E 's/^[][ ,|(]//' |
    grep -E '^(--[A-Za-z][A-Za-z0-9-]*|-[A-Za-z])$' | sort -u
}

# The page as plain words: "\-" is a dash, font changes and quotes go, and
# so do comments and examples (which show other programs' options too).
page_text=$(sed -E -e '/^\.\\"/d' -e '/^\.EX/,/^\.EE/d' -e 's/\\-/-/g' -e 's/\\f(\[[A-Z]*\]|[A-Z])//g' \
  -e 's/\\ / /g' -e 's/"//g' -e 's/^\.[A-Z]+ //' "$page")

help_options=$(printf '%s\n' "$help" | options)
page_options=$(printf '%s\n' "$page_text" | options)

# "kestrunctl remove|enable|disable FILE N" names three commands.
help_commands=$(printf '%s\n' "$help" |
  sed -nE "s#^(usage: *|Usage: *| +)([^ ]*/)?$name +([a-z][a-z|-]*)( .*)?\$#\\3#p" | tr '|' '\n' |
  sort -u)
page_commands=$(sed -e 's/\\-/-/g' -e 's/\\f[A-Z]//g' -e 's/"//g' "$page" | awk '
  /^\.SH/ { in_commands = ($2 == "COMMANDS"); next }
  in_commands && /^\.TP/ { item = 1; next }
  in_commands && item { item = 0; sub(/^\.[A-Z]+ +/, ""); print $1 }
' | sort -u)

status=0
compare() {  # WHAT FROM-HELP FROM-PAGE
  local missing extra
  missing=$(comm -23 <(printf '%s\n' "$2" | sed '/^$/d') <(printf '%s\n' "$3" | sed '/^$/d'))
  extra=$(comm -13 <(printf '%s\n' "$2" | sed '/^$/d') <(printf '%s\n' "$3" | sed '/^$/d'))
  # --help is how the list is read, so the page may name it when --help does not.
  extra=$(printf '%s\n' "$extra" | sed '/^--help$/d;/^$/d')
  if [ -n "$missing" ]; then
    echo "$page: $1 that $name --help lists and the page lacks:" $missing >&2
    status=1
  fi
  if [ -n "$extra" ]; then
    echo "$page: $1 that the page names and $name --help does not:" $extra >&2
    status=1
  fi
}
compare options "$help_options" "$page_options"
compare commands "$help_commands" "$page_commands"

[ "$status" -ne 0 ] || echo "$page matches $name --help:" $help_commands $help_options
exit "$status"
