# bash completion for qinstall
_qinstall()
{
    local cur prev
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}

    case $cur in
        --backup=*)
            COMPREPLY=($(compgen -W 'none off simple never existing nil numbered t' -- "${cur#--backup=}"))
            return ;;
        --target-directory=*)
            COMPREPLY=($(compgen -d -- "${cur#--target-directory=}"))
            return ;;
        --owner=*)
            COMPREPLY=($(compgen -u -- "${cur#--owner=}"))
            return ;;
        --group=*)
            COMPREPLY=($(compgen -g -- "${cur#--group=}"))
            return ;;
        --strip-program=*)
            COMPREPLY=($(compgen -c -- "${cur#--strip-program=}"))
            return ;;
        --mode=*|--suffix=*|--context=*)
            return ;;
        # Our own options.
        --keep-debug=*)
            COMPREPLY=($(compgen -d -- "${cur#--keep-debug=}"))
            return ;;
        --pairs-from=*)
            COMPREPLY=($(compgen -f -- "${cur#--pairs-from=}"))
            return ;;
    esac

    case $prev in
        -t) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        -o) COMPREPLY=($(compgen -u -- "$cur")); return ;;
        -g) COMPREPLY=($(compgen -g -- "$cur")); return ;;
        -m|-S) return ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-b -c -C -d -D -g -m -o -p -s -S -t -T -v -Z
            --backup --backup= --compare --context --context= --directory --group= --mode=
            --no-target-directory --owner= --preserve-timestamps --preserve-context --strip
            --strip-program= --suffix= --target-directory= --verbose --help --version
            --keep-debug= --pairs-from= --zero' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi

    # After -d every operand is a directory.
    local w
    for w in "${COMP_WORDS[@]}"; do
        if [[ $w == --directory || ( $w == -[!-]* && $w == *d* && $w != -*[mgoSt]*d* ) ]]; then
            COMPREPLY=($(compgen -d -- "$cur"))
            return
        fi
    done
    COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _qinstall qinstall
