# bash completion for qinstall

# Sets the caller's WORDS, CWORD, CUR and PREV from COMP_WORDS with each
# "--option=value" in one word: bash splits such a word at "=" (it is in
# COMP_WORDBREAKS), into "--option", "=" and "value".
_qinstall_words()
{
    words=() cword=-1
    local i w joined=0
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        w=${COMP_WORDS[i]}
        if ((${#words[@]})) && [[ $w == = && ${words[-1]} == --* && ${words[-1]} != *=* ]]; then
            words[-1]+==
            joined=1
        elif ((joined)) && [[ ${words[-1]} == *= ]]; then
            words[-1]+=$w
            joined=0
        else
            words+=("$w")
            joined=0
        fi
        ((i == COMP_CWORD)) && cword=$((${#words[@]} - 1))
    done
    # The cursor after the last word, in a new empty one.
    ((cword < 0)) && words+=("") && cword=$((${#words[@]} - 1))
    cur=${words[cword]}
    prev=
    ((cword > 0)) && prev=${words[cword - 1]}
}

# Sets COMPREPLY to the words that follow, each prefixed with PREFIX, as
# bash wants them: where "=" breaks words, bash replaces only the part of the
# current word after the last "=", so that much of the prefix goes.
_qinstall_reply()
{
    local prefix=$1
    shift
    COMPREPLY=()
    local w
    for w in "$@"; do
        COMPREPLY+=("$prefix$w")
    done
    if [[ $cur == *=* && $COMP_WORDBREAKS == *=* ]]; then
        local head=${cur%"${cur##*=}"}
        COMPREPLY=("${COMPREPLY[@]#"$head"}")
    fi
}

_qinstall()
{
    local cur prev cword
    local -a words
    _qinstall_words
    COMPREPLY=()

    # A value joined to its option.
    if [[ $cur == --*=* ]]; then
        local opt=${cur%%=*} val=${cur#*=}
        case $opt in
            --backup)
                compopt +o filenames 2>/dev/null
                _qinstall_reply "$opt=" $(compgen -W 'none off simple never existing nil numbered t' -- "$val") ;;
            --target-directory)
                _qinstall_reply "$opt=" $(compgen -d -- "$val") ;;
            --owner)
                compopt +o filenames 2>/dev/null
                _qinstall_reply "$opt=" $(compgen -u -- "$val") ;;
            --group)
                compopt +o filenames 2>/dev/null
                _qinstall_reply "$opt=" $(compgen -g -- "$val") ;;
            --strip-program)
                if [[ $val == */* ]]; then
                    _qinstall_reply "$opt=" $(compgen -f -- "$val")
                else
                    _qinstall_reply "$opt=" $(compgen -c -- "$val")
                fi ;;
            --reflink)
                compopt +o filenames 2>/dev/null
                _qinstall_reply "$opt=" $(compgen -W 'auto always never' -- "$val") ;;
            --link)
                compopt +o filenames 2>/dev/null
                _qinstall_reply "$opt=" $(compgen -W 'hard symbolic absolute relative' -- "$val") ;;
            --record)
                _qinstall_reply "$opt=" $(compgen -f -- "$val") ;;
            --record-root)
                _qinstall_reply "$opt=" $(compgen -d -- "$val") ;;
            --record-digest)
                compopt +o filenames 2>/dev/null
                _qinstall_reply "$opt=" $(compgen -W 'sha256 sha512' -- "$val") ;;
            --finish-record|--verify|--uninstall)
                _qinstall_reply "$opt=" $(compgen -f -- "$val") ;;
            # Our own options.
            --keep-debug)
                _qinstall_reply "$opt=" $(compgen -d -- "$val") ;;
            --pairs-from)
                _qinstall_reply "$opt=" $(compgen -f -- "$val") ;;
            --ids-from)
                _qinstall_reply "$opt=" $(compgen -d -- "$val") ;;
        esac
        # --mode=, --suffix=, --context=, --clamp-mtime=, --keep-backups=,
        # --record-tags=, --jobs=: nothing to offer.
        return
    fi

    # A value in the word after its option.
    case $prev in
        -t|--target-directory) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        -o|--owner) compopt +o filenames 2>/dev/null; COMPREPLY=($(compgen -u -- "$cur")); return ;;
        -g|--group) compopt +o filenames 2>/dev/null; COMPREPLY=($(compgen -g -- "$cur")); return ;;
        --strip-program) COMPREPLY=($(compgen -c -- "$cur")); return ;;
        --keep-debug) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        --pairs-from) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --link) compopt +o filenames 2>/dev/null; COMPREPLY=($(compgen -W 'hard symbolic absolute relative' -- "$cur")); return ;;
        --ids-from) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        -m|--mode|-S|--suffix) return ;;
        --record) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --record-root) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        --record-tags) return ;;
        --finish-record|--verify|--uninstall) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    esac

    if [[ $cur == -* ]]; then
        # Option names are not file names: no quoting of "=", and no space
        # after an option that takes its value after "=".
        compopt +o filenames 2>/dev/null
        COMPREPLY=($(compgen -W '-b -c -C -d -D -g -m -o -p -s -S -t -T -v -Z
            --backup --backup= --compare --context --context= --directory --group= --mode=
            --no-target-directory --owner= --preserve-timestamps --preserve-context --strip
            --strip-program= --suffix= --target-directory= --verbose --help --version
            --atomic --all-or-nothing --sync
            --clamp-mtime --clamp-mtime= --record= --record-root= --unprivileged
            --keep-debug= --pairs-from= --zero --jobs --jobs=
            --inherit-acl --keep-backups= --reflink --reflink= --link=
            --record-digest --record-digest= --record-tags= --finish-record= --verify=
            --uninstall= --ids-from= --preview --progress' -- "$cur"))
        local w
        for w in "${COMPREPLY[@]}"; do
            [[ $w == *= ]] && compopt -o nospace 2>/dev/null && break
        done
        return
    fi

    # After -d every operand is a directory.
    local w
    for w in "${words[@]:0:cword}"; do
        if [[ $w == --directory || ( $w == -[!-]* && $w == *d* && $w != -*[mgoSt]*d* ) ]]; then
            COMPREPLY=($(compgen -d -- "$cur"))
            return
        fi
    done
    COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _qinstall qinstall
