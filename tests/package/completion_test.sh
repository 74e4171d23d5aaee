#!/usr/bin/env bash
# kv5flash's shell completion (packaging/completion) against the program:
#   - bash, through bash-completion as an interactive shell would use it,
#     offers exactly the commands and options `kv5flash --help` lists, and the
#     right values after the options that take one;
#   - the zsh completion names every option --help lists (and zsh reads it).
# An option or command added to kv5flash and not to the completion fails here.
# Exit status 77 (skipped) without bash-completion.
#
#   completion_test.sh KV5FLASH COMPLETION_DIR WORK_DIR
set -uo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 KV5FLASH COMPLETION_DIR WORK_DIR" >&2
    exit 2
fi
kv5flash=$1 completion=$2/kv5flash.bash zsh_completion=$2/_kv5flash work=$3
bash_completion=${BASH_COMPLETION_SCRIPT:-/usr/share/bash-completion/bash_completion}
if [ ! -r "$bash_completion" ]; then
    echo "SKIP: needs bash-completion ($bash_completion)"
    exit 77
fi

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
words() { tr ' ' '\n' | sed '/^$/d' | LC_ALL=C sort -u | tr '\n' ' ' | sed 's/ $//'; }

help=$("$kv5flash" --help) || { echo "FAIL: kv5flash --help"; exit 1; }
# Options: every -x and --word in the help text; commands: the first word of
# each line of its "Commands:" section.
help_options=$(grep -oE -- '(^|[^[:alnum:]-])--?[[:alpha:]][[:alnum:]-]*' <<<"$help" | sed 's/^[^-]*//' | words)
help_commands=$(sed -n '/^Commands:/,/^$/p' <<<"$help" | sed -n 's/^  \([a-z][a-z-]*\).*/\1/p' | words)
echo "kv5flash --help: commands: $help_commands"
echo "kv5flash --help: options: $help_options"
[ -n "$help_commands" ] && [ -n "$help_options" ] || fail "no commands or options found in kv5flash --help"

rm -rf "$work"
mkdir -p "$work/files/kernels"
touch "$work/files/firmware.bin" "$work/files/notes.txt"
cd "$work/files" || exit 1

# What bash offers for the command line LINE, the cursor at its end. The line
# is split into words at blanks only: the cases below need no other split.
complete_line() {
    bash --norc --noprofile -c '
        source "$1" || exit 1
        source "$2" || exit 1
        line=$3
        read -ra COMP_WORDS <<<"$line"
        [[ $line == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$line
        COMP_POINT=${#line}
        _kv5flash kv5flash "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}"
    ' _ "$bash_completion" "$completion" "$1" | words
}

# Command line | what bash should offer ("" for nothing).
cases=(
    "kv5flash |$help_commands"
    "kv5flash -|$help_options"
    "kv5flash --dock usb info -|$help_options"
    "kv5flash c|clear-eeprom"
    "kv5flash --json --dock usb: up|upload"
    "kv5flash --usb-backend |auto libusb none sim"
    "kv5flash --usb-backend l|libusb"
    "kv5flash info --dock |tcp: usb usb:"
    "kv5flash info --dock u|usb usb:"
    "kv5flash upload |firmware.bin kernels notes.txt"
    "kv5flash --dock usb upload f|firmware.bin"
    "kv5flash upload --kernel-dir |kernels"
    "kv5flash info |"
    "kv5flash discover --timeout |"
)
for case in "${cases[@]}"; do
    line=${case%%|*} want=${case#*|}
    got=$(complete_line "$line")
    [ "$got" = "$want" ] || fail "bash: '$line<TAB>' offers '$got', not '$want'"
done

# zsh: each option of --help is given to _arguments, alone or in a {-x,--xx} pair.
for option in $help_options; do
    grep -qE -- "['{,*]$option[]=[,}]" "$zsh_completion" || fail "zsh: $zsh_completion lacks $option"
done
for command in $help_commands; do
    grep -qE "['\"]$command:" "$zsh_completion" || fail "zsh: $zsh_completion lacks the command $command"
done
if command -v zsh >/dev/null; then
    zsh -n "$zsh_completion" || fail "zsh cannot read $zsh_completion"
fi

cd / && rm -rf "$work"
if [ $failures -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "the completion matches kv5flash --help"
