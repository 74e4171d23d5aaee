#!/usr/bin/env bash
# Every option a program's --help lists is described in its man page, and every
# option the man page describes is one the program takes.
#   manpage_options_test.sh PROGRAM MANPAGE [PROGRAM MANPAGE ...]
set -euo pipefail

# The long options of the option lines of a help text (lines that start with
# blanks and an option, e.g. "  -h, --help" or "  --dock DOCK").
help_options() {
    QT_QPA_PLATFORM=offscreen "$1" --help 2>&1 |
        grep -E '^[[:space:]]+(-[A-Za-z], )?--[a-z]' |
        grep -oE '^[[:space:]]+(-[A-Za-z], )?--[a-z][a-z0-9-]*' |
        grep -oE -- '--[a-z][a-z0-9-]*' | sort -u
}

# The long options a man page describes: the option tags of its OPTIONS
# section (.TP followed by a line with \-\-name).
man_options() {
    awk '/^\.SH OPTIONS/{on=1; next} /^\.SH/{on=0} on && prev ~ /^\.TP/ {print} {prev=$0}' "$1" |
        grep -oE '\\-\\-[a-z][a-z0-9\\-]*' | sed 's/\\//g' | sort -u
}

status=0
while [ $# -ge 2 ]; do
    program=$1 page=$2
    shift 2
    name=$(basename "$program")
    missing=$(comm -23 <(help_options "$program") <(man_options "$page"))
    extra=$(comm -13 <(help_options "$program") <(man_options "$page"))
    if [ -n "$missing" ]; then
        echo "FAIL: $name --help lists options its man page $(basename "$page") does not describe:" $missing
        status=1
    fi
    if [ -n "$extra" ]; then
        echo "FAIL: $(basename "$page") describes options $name --help does not list:" $extra
        status=1
    fi
    [ -z "$missing$extra" ] && echo "ok: $name: $(help_options "$program" | wc -l) options, help and man page agree"
done
exit $status
