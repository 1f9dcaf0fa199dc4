# bash completion for tessarine(1)

_tessarine() {
    local cur prev words cword
    _init_completion || return

    local command="" sub="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -*) ;;
            *)
                if [[ -z $command ]]; then
                    command=${words[i]}
                elif [[ $command == models && -z $sub ]]; then
                    sub=${words[i]}
                fi
                ;;
        esac
    done

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W 'transcribe models bench --version --help' -- "$cur"))
        return
    fi

    case $prev in
        --models | --output-dir)
            _filedir -d
            return
            ;;
        --threads | --port | --repeat | --dictations)
            return
            ;;
        --language)
            COMPREPLY=($(compgen -W 'en es fr de it pt ro pl cs sk sl hr bs ru uk be bg sr' -- "$cur"))
            return
            ;;
        --repo)
            COMPREPLY=($(compgen -W 'corvelV3 corvelV2 corvelTdtCtc110m corvelJa' -- "$cur"))
            return
            ;;
        --precision)
            COMPREPLY=($(compgen -W 'int8 int4' -- "$cur"))
            return
            ;;
        --bind)
            COMPREPLY=($(compgen -W '127.0.0.1 0.0.0.0' -- "$cur"))
            return
            ;;
        --input)
            # NAME=FILE.npy: complete the file after the '='.
            if [[ $cur == *=* ]]; then
                local name=${cur%%=*}
                cur=${cur#*=}
                _filedir npy
                COMPREPLY=("${COMPREPLY[@]/#/$name=}")
            fi
            return
            ;;
        --precisions | --figures | --formats)
            local values
            case $prev in
                --precisions) values='float32 bfloat16 int8 int4' ;;
                --figures) values='encoder decoder_step joint_step peak_rss transcribe release_to_paste' ;;
                --formats) values='native mlprogram' ;;
            esac
            # Comma-separated lists: complete the last item.
            local done=${cur%,*} last=${cur##*,}
            [[ $cur == *,* ]] && done+="," || done=""
            COMPREPLY=($(compgen -P "$done" -W "$values" -- "$last"))
            compopt -o nospace 2>/dev/null || true
            return
            ;;
    esac

    case $command in
        transcribe)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--models --json --threads --language --help' -- "$cur"))
            else
                _filedir '@(wav|WAV|flac|FLAC|ogg|OGG|oga|opus|mp3|MP3|aiff|aif|au|caf)'
            fi
            ;;
        models)
            case $sub in
                "") COMPREPLY=($(compgen -W 'fetch serve run inspect --help' -- "$cur")) ;;
                fetch) COMPREPLY=($(compgen -W '--repo --precision --help' -- "$cur")) ;;
                serve)
                    if [[ $cur == -* ]]; then
                        COMPREPLY=($(compgen -W '--port --bind --help' -- "$cur"))
                    else
                        _filedir -d
                    fi
                    ;;
                run)
                    if [[ $cur == -* ]]; then
                        COMPREPLY=($(compgen -W '--input --output-dir --threads --help' -- "$cur"))
                    else
                        _filedir -d
                    fi
                    ;;
                inspect) _filedir -d ;;
            esac
            ;;
        bench)
            COMPREPLY=($(compgen -W '--models --threads --precisions --figures --formats --repeat --small --dictations --help' -- "$cur"))
            ;;
    esac
} &&
    complete -F _tessarine tessarine
