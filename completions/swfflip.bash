# bash completion for swfflip                              -*- shell-script -*-
#
# Options, the number of -T, the list of --files0-from, the memory level
# of --mem-level, the folder of -o, and movie names:
# folders and files ending in .swf (or .gfx, Scaleform's movies). Needs
# nothing but bash itself.

# Files and folders for a name, or any file for a list of names (all=1).
_swfflip_names()
{
    local cur=$1 all=$2 IFS=$'\n'
    compopt -o filenames 2>/dev/null
    if [[ $all == 1 ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    else
        COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.[sS][wW][fF]' -- "$cur")
            $(compgen -f -X '!*.[gG][fF][xX]' -- "$cur"))
    fi
}

_swfflip()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev= option= i
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    # After "--" every word is a name.
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            _swfflip_names "$cur" 0
            return
        fi
    done

    # The value of -T N, --jobs=N, --mem-level=M or --files0-from=LIST:
    # bash splits a word at "=" (see COMP_WORDBREAKS), so "=" is a word of
    # its own here.
    if [[ $cur == = ]]; then
        option=$prev cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        option=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $prev == -T || $prev == --jobs || $prev == --files0-from || $prev == --mem-level ||
        $prev == -o || $prev == --output-dir ]]; then
        option=$prev
    fi
    case $option in
    -T | --jobs)
        COMPREPLY=($(compgen -W "0 1 2 4 8" -- "$cur"))
        return
        ;;
    --files0-from)
        _swfflip_names "$cur" 1
        return
        ;;
    --mem-level)
        COMPREPLY=($(compgen -W "8 9" -- "$cur"))
        return
        ;;
    -o | --output-dir)
        local IFS=$'\n'
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -d -- "$cur"))
        return
        ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-c -d -0 -1 -2 -3 -4 -5 -6 -7 -8 -9 -f -r -z
            -b --better -i --in-place -T --jobs= --files0-from= -q --quiet
            --progress --no-progress -t --test -l --list -v --verbose --json --csv
            --recreate --mem-level= --salvage -R --recursive -o --output-dir=
            -h --help -V --version' -- "$cur"))
        if [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]]; then
            compopt -o nospace 2>/dev/null
        fi
        return
    fi
    _swfflip_names "$cur" 0
} && complete -F _swfflip swfflip
