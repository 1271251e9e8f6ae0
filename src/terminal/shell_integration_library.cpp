#include "terminal/shell_integration_library.hpp"

namespace pallex::terminal {

// The hooks shared by bash and zsh. Everything they define starts with
// "__pallex_". @NAME_FILTER@ is replaced by the case patterns of the names that
// are never reported. Markers go to standard output, which is the terminal.
const char* const kPosixHookLibrary = R"PALLEX_LIB(__pallex_n=${__pallex_osc:-133}
__pallex_esc=$(printf '\033')
__pallex_bel=$(printf '\007')
__pallex_counter=0
__pallex_ready=
__pallex_bound=
__pallex_token=

__pallex_osc_out() {
  printf '\033]%s\007' "$1"
}

# Percent-encodes $1 byte by byte into __pallex_enc.
__pallex_encode() {
  local LC_ALL=C
  local __pallex_rest="$1" __pallex_safe __pallex_ch __pallex_hex
  __pallex_enc=
  while [ -n "$__pallex_rest" ]; do
    __pallex_safe=${__pallex_rest%%[!a-zA-Z0-9/._~-]*}
    __pallex_enc=$__pallex_enc$__pallex_safe
    __pallex_rest=${__pallex_rest#"$__pallex_safe"}
    [ -n "$__pallex_rest" ] || break
    __pallex_ch=${__pallex_rest%"${__pallex_rest#?}"}
    printf -v __pallex_hex '%%%02X' "'$__pallex_ch"
    __pallex_enc=$__pallex_enc$__pallex_hex
    __pallex_rest=${__pallex_rest#?}
  done
}

__pallex_syncable() {
  case $1 in
    ''|[0-9]*|*[!A-Za-z0-9_]*) return 1 ;;
@NAME_FILTER@
  esac
  [ ${#1} -le @ENV_NAME_MAX@ ]
}

__pallex_is_tracked() {
  local __pallex_t
  for __pallex_t in "${__pallex_environment_names[@]}"; do
    [ "$__pallex_t" = "$1" ] && return 0
  done
  return 1
}

__pallex_env_report() {
  local __pallex_saved_lc_all="${LC_ALL-}"
  local LC_ALL=C
  local __pallex_name __pallex_value __pallex_line __pallex_total=0
  local -a __pallex_list
  __pallex_list=()
  if [ "${__pallex_environment_mode-}" = blacklist ]; then
    while IFS= read -r __pallex_line; do
      __pallex_name=${__pallex_line%%=*}
      [ "$__pallex_name" != "$__pallex_line" ] || continue
      case $__pallex_name in [A-Za-z_]*) ;; *) continue ;; esac
      __pallex_syncable "$__pallex_name" || continue
      __pallex_is_tracked "$__pallex_name" && continue
      __pallex_list+=("$__pallex_name")
    done <<< "$(command env)"
  else
    [ ${#__pallex_environment_names[@]} -gt 0 ] || return 0
    __pallex_list=("${__pallex_environment_names[@]}")
  fi
  __pallex_osc_out '633;PallexEnv;begin'
  for __pallex_name in "${__pallex_list[@]}"; do
    if [ "$__pallex_name" = LC_ALL ]; then
      __pallex_value=$__pallex_saved_lc_all
    else
      eval "__pallex_value=\${$__pallex_name-}"
    fi
    [ ${#__pallex_value} -le @ENV_VALUE_MAX@ ] || continue
    __pallex_total=$((__pallex_total + ${#__pallex_value}))
    [ "$__pallex_total" -le @ENV_TOTAL_MAX@ ] || break
    __pallex_encode "$__pallex_value"
    __pallex_osc_out "633;PallexEnv;$__pallex_name;$__pallex_enc"
  done
  __pallex_osc_out '633;PallexEnv;end'
}

__pallex_report_cwd() {
  local __pallex_path="$PWD" __pallex_host
  if [ -n "${__pallex_windows_paths-}" ]; then
    __pallex_path=$(command cygpath -am -- "$PWD" 2>/dev/null) || return 0
    [ -n "$__pallex_path" ] || return 0
    case $__pallex_path in /*) ;; *) __pallex_path="/$__pallex_path" ;; esac
  fi
  __pallex_host=${HOSTNAME:-${HOST:-localhost}}
  local LC_ALL=C
  __pallex_host=${__pallex_host//[!A-Za-z0-9._-]/}
  __pallex_encode "$__pallex_path"
  printf '\033]7;file://%s%s\033\\' "$__pallex_host" "$__pallex_enc"
}

__pallex_line_report() {
  __pallex_counter=$((__pallex_counter + 1))
  __pallex_token="$$:$__pallex_counter"
  if __pallex_line_supported; then
    if [ -n "${BASH_VERSION-}" ]; then
      __pallex_osc_out "633;PallexFreeType;ready;$__pallex_token;bash"
    else
      __pallex_osc_out "633;PallexFreeType;ready;$__pallex_token"
    fi
  else
    __pallex_osc_out "633;PallexFreeType;blocked;$__pallex_token"
  fi
}

# Writes the snapshot of a command line (left of the cursor, from the cursor).
__pallex_line_snapshot() {
  local LC_ALL=C
  local __pallex_left="$1" __pallex_right="$2" __pallex_l
  if [ $(( ${#__pallex_left} + ${#__pallex_right} )) -gt @LINE_SNAPSHOT_MAX@ ]; then
    __pallex_osc_out "633;PallexFreeType;blocked;$__pallex_token"
    return 0
  fi
  __pallex_encode "$__pallex_left"
  __pallex_l=$__pallex_enc
  __pallex_encode "$__pallex_right"
  __pallex_osc_out "633;PallexFreeType;snapshot;$__pallex_token;$__pallex_l;$__pallex_enc"
}

if [ -n "${ZSH_VERSION-}" ]; then
  __pallex_wrap_ps1() {
    if [ -z "${__pallex_ps1_done+x}" ] || [ "$PS1" != "$__pallex_ps1_done" ]; then
      PS1="%{${__pallex_esc}]${__pallex_n};A${__pallex_bel}%}$PS1%{${__pallex_esc}]${__pallex_n};B${__pallex_bel}%}"
      __pallex_ps1_done=$PS1
    fi
  }

  __pallex_zle_snapshot() {
    if ! __pallex_line_supported || [ "$CONTEXT" != start ] || { [ "$KEYMAP" != emacs ] && [ "$KEYMAP" != main ]; }; then
      __pallex_osc_out "633;PallexFreeType;blocked;$__pallex_token" >/dev/tty
      return 0
    fi
    __pallex_line_snapshot "$LBUFFER" "$RBUFFER" >/dev/tty
  }

  __pallex_line_supported() {
    [ -n "$__pallex_bound" ] || return 1
    local __pallex_b
    __pallex_b=$(bindkey -lL main; bindkey -M emacs $'\x1e\x1dQ'; bindkey -M emacs $'\x1e\x1dL'
      bindkey -M emacs $'\x1e\x1dR'; bindkey -M emacs $'\x1e\x1dD')
    case $__pallex_b in *'bindkey -A emacs main'*) ;; *) return 1 ;; esac
    case $__pallex_b in *' __pallex_zle_snapshot'*) ;; *) return 1 ;; esac
    case $__pallex_b in *' backward-char'*) ;; *) return 1 ;; esac
    case $__pallex_b in *' forward-char'*) ;; *) return 1 ;; esac
    case $__pallex_b in *' delete-char'*) ;; *) return 1 ;; esac
  }

  __pallex_install_bindings() {
    local __pallex_seq
    for __pallex_seq in $'\x1e' $'\x1e\x1d' $'\x1e\x1dQ' $'\x1e\x1dL' $'\x1e\x1dR' $'\x1e\x1dD'; do
      case "$(bindkey -M emacs -- "$__pallex_seq")" in
        *' undefined-key') ;;
        *) return 0 ;;
      esac
    done
    zle -N __pallex_zle_snapshot
    bindkey -M emacs $'\x1e\x1dQ' __pallex_zle_snapshot
    bindkey -M emacs $'\x1e\x1dL' backward-char
    bindkey -M emacs $'\x1e\x1dR' forward-char
    bindkey -M emacs $'\x1e\x1dD' delete-char
    __pallex_bound=1
  }

  __pallex_preexec() {
    __pallex_report_cwd
    __pallex_osc_out "${__pallex_n};C"
  }

  __pallex_precmd() {
    __pallex_osc_out "${__pallex_n};D;$?"
    __pallex_report_cwd
    __pallex_env_report
    __pallex_wrap_ps1
    __pallex_line_report
  }

  __pallex_install_bindings
  preexec_functions=(${preexec_functions:#__pallex_preexec} __pallex_preexec)
  precmd_functions=(${precmd_functions:#__pallex_precmd} __pallex_precmd)
elif [ -n "${BASH_VERSION-}" ]; then
  __pallex_bash44=
  if [ "${BASH_VERSINFO[0]}" -gt 4 ] || { [ "${BASH_VERSINFO[0]}" -eq 4 ] && [ "${BASH_VERSINFO[1]}" -ge 4 ]; }; then
    __pallex_bash44=1
  fi

  __pallex_wrap_ps1() {
    if [ -z "${__pallex_ps1_done+x}" ] || [ "$PS1" != "$__pallex_ps1_done" ]; then
      PS1="\\[${__pallex_esc}]${__pallex_n};A${__pallex_bel}\\]$PS1\\[${__pallex_esc}]${__pallex_n};B${__pallex_bel}\\]"
      __pallex_ps1_done=$PS1
    fi
  }

  __pallex_bash_bindings() {
    bind -m emacs-standard -p 2>/dev/null
    bind -m emacs-standard -s 2>/dev/null
    bind -m emacs-standard -X 2>/dev/null
  }

  __pallex_line_supported() {
    [ -n "$__pallex_bound" ] || return 1
    [[ -o emacs ]] || return 1
    local __pallex_b
    __pallex_b=$(__pallex_bash_bindings)
    case $__pallex_b in *'"\C-^\C-]Q": "__pallex_bash_snapshot"'*) ;; *) return 1 ;; esac
    case $__pallex_b in *'"\C-^\C-]L": backward-char'*) ;; *) return 1 ;; esac
    case $__pallex_b in *'"\C-^\C-]R": forward-char'*) ;; *) return 1 ;; esac
    case $__pallex_b in *'"\C-^\C-]D": delete-char'*) ;; *) return 1 ;; esac
  }

  __pallex_bash_snapshot() {
    if ! __pallex_line_supported || [ -z "${READLINE_LINE+x}" ] || [ -z "${READLINE_POINT+x}" ]; then
      __pallex_osc_out "633;PallexFreeType;blocked;$__pallex_token"
      return 0
    fi
    local LC_ALL=C
    __pallex_line_snapshot "${READLINE_LINE:0:READLINE_POINT}" "${READLINE_LINE:READLINE_POINT}"
  }

  __pallex_install_bindings() {
    [ -n "$__pallex_bash44" ] || return 0
    local __pallex_b
    __pallex_b=$(__pallex_bash_bindings)
    case $__pallex_b in
      *'"\C-^":'*|*'"\C-^\C-]":'*|*'"\C-^\C-]Q":'*|*'"\C-^\C-]L":'*|*'"\C-^\C-]R":'*|*'"\C-^\C-]D":'*) return 0 ;;
    esac
    bind -m emacs-standard -x '"\036\035Q": __pallex_bash_snapshot' || return 0
    bind -m emacs-standard '"\036\035L": backward-char'
    bind -m emacs-standard '"\036\035R": forward-char'
    bind -m emacs-standard '"\036\035D": delete-char'
    __pallex_bound=1
  }

  __pallex_status_return() {
    return "$1"
  }

  __pallex_prompt_command() {
    local __pallex_status=$1 __pallex_pc
    __pallex_ready=
    __pallex_osc_out "${__pallex_n};D;$__pallex_status"
    for __pallex_pc in "${__pallex_saved_prompt_command[@]}"; do
      __pallex_status_return "$__pallex_status"
      eval "$__pallex_pc"
    done
    __pallex_report_cwd
    __pallex_env_report
    __pallex_wrap_ps1
    __pallex_line_report
    if [ -n "$__pallex_bash44" ]; then
      if [ -z "${__pallex_ps0_done+x}" ] || [ "${PS0-}" != "$__pallex_ps0_done" ]; then
        PS0="${__pallex_esc}]${__pallex_n};C${__pallex_bel}${PS0-}"
        __pallex_ps0_done=$PS0
      fi
    fi
    __pallex_ready=1
  }

  __pallex_debug_trap() {
    [ -n "$__pallex_ready" ] || return 0
    [ "${BASH_SUBSHELL:-0}" = 0 ] || return 0
    case $BASH_COMMAND in __pallex_*|*__pallex_prompt_status*) return 0 ;; esac
    case ${FUNCNAME[1]-} in __pallex_*) return 0 ;; esac
    __pallex_ready=
    __pallex_report_cwd
    __pallex_osc_out "${__pallex_n};C"
  }

  if [ -n "$__pallex_bash44" ] || [ -z "$(trap -p DEBUG)" ]; then
    __pallex_saved_prompt_command=()
    if [ "${BASH_VERSINFO[0]}" -gt 5 ] || { [ "${BASH_VERSINFO[0]}" -eq 5 ] && [ "${BASH_VERSINFO[1]}" -ge 1 ]; }; then
      for __pallex_pc in "${PROMPT_COMMAND[@]}"; do
        [ -n "$__pallex_pc" ] && __pallex_saved_prompt_command+=("$__pallex_pc")
      done
      unset __pallex_pc
    elif [ -n "${PROMPT_COMMAND-}" ]; then
      __pallex_saved_prompt_command=("$PROMPT_COMMAND")
    fi
    unset PROMPT_COMMAND
    PROMPT_COMMAND='__pallex_prompt_status=$?; if declare -F __pallex_prompt_command >/dev/null; then __pallex_prompt_command "$__pallex_prompt_status"; fi'
    [ -n "$__pallex_bash44" ] || trap '__pallex_debug_trap' DEBUG
    __pallex_install_bindings
  else
    PROMPT_COMMAND="${PROMPT_COMMAND:+$PROMPT_COMMAND
}declare -F __pallex_report_cwd >/dev/null && __pallex_report_cwd"
  fi
fi
)PALLEX_LIB";

// The hooks of fish. @NAME_FILTER_REGEX@ and @PREFIX_REGEX@ and @SESSION_NAMES@
// are replaced by the name filter.
const char* const kFishHookLibrary = R"PALLEX_LIB(set -g __pallex_counter 0
set -g __pallex_bound 0
set -g __pallex_token ''

function __pallex_osc_out
    printf '\e]%s\a' $argv[1]
end

function __pallex_status_return
    return $argv[1]
end

function __pallex_syncable
    string match -rq '^[A-Za-z_][A-Za-z0-9_]{0,63}$' -- $argv[1]; or return 1
    set -l up (string upper -- $argv[1])
    string match -rq '@NAME_FILTER_REGEX@' -- $up; and return 1
    string match -rq '^(@PREFIX_REGEX@)' -- $up; and return 1
    contains -- $up @SESSION_NAMES@; and return 1
    return 0
end

function __pallex_env_report
    set -l names $__pallex_environment_names
    if test "$__pallex_environment_mode" = blacklist
        set names
        for line in (command env)
            set -l m (string match -r '^([A-Za-z_][A-Za-z0-9_]{0,63})=' -- $line); or continue
            contains -- $m[2] $__pallex_environment_names; and continue
            __pallex_syncable $m[2]; or continue
            set -a names $m[2]
        end
    end
    test (count $names) -gt 0; or return 0
    __pallex_osc_out '633;PallexEnv;begin'
    set -l total 0
    for n in $names
        set -l v (string join : -- $$n | string collect)
        set -l len (string length -- "$v")
        test $len -le @ENV_VALUE_MAX@; or continue
        set total (math $total + $len)
        test $total -le @ENV_TOTAL_MAX@; or break
        set -l e (string escape --style=url -- "$v")
        __pallex_osc_out "633;PallexEnv;$n;$e"
    end
    __pallex_osc_out '633;PallexEnv;end'
end

function __pallex_report_cwd
    set -l host $HOSTNAME
    test -n "$host"; or set host $HOST
    test -n "$host"; or set host localhost
    set host (string replace -ra '[^A-Za-z0-9._-]' '' -- $host)
    set -l p (string escape --style=url -- $PWD | string replace -ra '%2[Ff]' '/')
    printf '\e]7;file://%s%s\e\\' "$host" "$p"
end

function __pallex_has_binding
    bind --user -M default -- $argv[1] >/dev/null 2>&1; and return 0
    bind --preset -M default -- $argv[1] >/dev/null 2>&1; and return 0
    return 1
end

function __pallex_install_bindings
    for seq in \x1e \x1e\x1d \x1e\x1dQ \x1e\x1dL \x1e\x1dR \x1e\x1dD
        __pallex_has_binding $seq; and return 0
    end
    bind -M default \x1e\x1dQ __pallex_snapshot
    bind -M default \x1e\x1dL backward-char
    bind -M default \x1e\x1dR forward-char
    bind -M default \x1e\x1dD delete-char
    set -g __pallex_bound 1
end

function __pallex_line_supported
    test "$__pallex_bound" = 1; or return 1
    test "$fish_key_bindings" = fish_default_key_bindings; or return 1
    test "$fish_bind_mode" = default; or return 1
    string match -q '*__pallex_snapshot*' -- (bind -M default \x1e\x1dQ 2>/dev/null); or return 1
    string match -q '*backward-char*' -- (bind -M default \x1e\x1dL 2>/dev/null); or return 1
    string match -q '*forward-char*' -- (bind -M default \x1e\x1dR 2>/dev/null); or return 1
    string match -q '*delete-char*' -- (bind -M default \x1e\x1dD 2>/dev/null); or return 1
    return 0
end

function __pallex_snapshot
    if not __pallex_line_supported
        __pallex_osc_out "633;PallexFreeType;blocked;$__pallex_token"
        return 0
    end
    set -l all (commandline | string collect -N | string escape --style=url | string replace -r '%0A$' '')
    set -l left (commandline --cut-at-cursor | string collect -N | string escape --style=url | string replace -r '%0A$' '')
    set -l right (string sub -s (math (string length -- "$left") + 1) -- "$all")
    if test (math (string length -- "$left") + (string length -- "$right")) -gt 98304
        __pallex_osc_out "633;PallexFreeType;blocked;$__pallex_token"
        return 0
    end
    __pallex_osc_out "633;PallexFreeType;snapshot;$__pallex_token;$left;$right"
end

function __pallex_line_report
    test "$__pallex_bound" = 1; or __pallex_install_bindings
    set -g __pallex_counter (math $__pallex_counter + 1)
    set -g __pallex_token "$fish_pid:$__pallex_counter"
    if __pallex_line_supported
        __pallex_osc_out "633;PallexFreeType;ready;$__pallex_token"
    else
        __pallex_osc_out "633;PallexFreeType;blocked;$__pallex_token"
    end
end

function __pallex_on_prompt --on-event fish_prompt
    set -l s $status
    __pallex_env_report
    __pallex_line_report
    __pallex_report_cwd
    __pallex_status_return $s
end

function __pallex_on_preexec --on-event fish_preexec
    __pallex_osc_out '133;C'
end

function __pallex_on_postexec --on-event fish_postexec
    __pallex_osc_out "133;D;$status"
end

if functions -q fish_prompt; and not functions -q __pallex_saved_fish_prompt
    functions -c fish_prompt __pallex_saved_fish_prompt
    function fish_prompt
        set -l s $status
        __pallex_osc_out '133;A'
        __pallex_status_return $s
        __pallex_saved_fish_prompt
        __pallex_osc_out '133;B'
    end
end
)PALLEX_LIB";

}  // namespace pallex::terminal
