# bash completion for kv5flash                             -*- shell-script -*-
# Installed as share/bash-completion/completions/kv5flash, where
# bash-completion finds it when "kv5flash" is first completed.

_kv5flash()
{
    local cur prev words cword split
    _init_completion -s -n : || return

    # The options that take a value; the others stand alone.
    local valued='--dock --confirm-timeout --command-timeout --timeout --kernel-dir --usb-backend --since --record --record-redacted --max-parallel --retries --retry-delay --report'
    local options="$valued --dry-run --no-confirm --json --no-history --failed --csv --all --skip-current -h --help -v --version"
    local commands='list discover info upload clear-eeprom set-time test-email history'

    case $prev in
        --dock)
            # tcp:ADDRESS (a host this user knows of) or usb[:PATH].
            if [[ $cur == tcp:* ]]; then
                _known_hosts_real -p tcp: -- "${cur#tcp:}"
            else
                COMPREPLY=($(compgen -W 'tcp: usb usb:' -- "$cur"))
                [[ ${#COMPREPLY[@]} -eq 1 && $COMPREPLY == *: ]] && compopt -o nospace
            fi
            __ltrim_colon_completions "$cur"
            return
            ;;
        --usb-backend)
            COMPREPLY=($(compgen -W 'auto libusb sim none' -- "$cur"))
            return
            ;;
        --kernel-dir)
            _filedir -d
            return
            ;;
        --record | --record-redacted | --report)
            _filedir
            return
            ;;
        --confirm-timeout | --command-timeout | --timeout | --since | --max-parallel | --retries | --retry-delay)
            return # seconds, a date, a number: nothing to offer
            ;;
        -h | --help | -v | --version)
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    # The command is the first word that is neither an option nor its value.
    local i command=
    for ((i = 1; i < cword; i++)); do
        if [[ " $valued " == *" ${words[i]} "* ]]; then
            ((i++))
        elif [[ ${words[i]} != -* ]]; then
            command=${words[i]}
            break
        fi
    done

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    elif [[ $command == upload ]]; then
        _filedir # the firmware file
    fi
} &&
    complete -F _kv5flash kv5flash

# ex: filetype=sh
