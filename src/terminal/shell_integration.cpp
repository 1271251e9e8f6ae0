#include "terminal/shell_integration.hpp"

#include "core/ids.hpp"
#include "terminal/script_text.hpp"
#include "terminal/shell_integration_library.hpp"

#include <array>

namespace pallex::terminal {
namespace {

constexpr std::array<const char*, 4> kZshFiles{".zshenv", ".zprofile", ".zshrc", ".zlogin"};

// The shell owns the private folder from its start on (the bootstrap hands
// the session over to it): until its startup files have read the folder and
// removed it, a shell that ends (a hangup, an exit in the user's own files)
// removes it on the way out. The trap goes again once the folder is gone,
// unless the user's files have set one of their own.
constexpr std::string_view kStartupExitTrap = "trap 'command rm -rf -- \"$__pallex_dir\"' EXIT\n";

// "[Tt][Oo]..." : a case pattern that matches `word` in any letter case.
std::string any_case(std::string_view word) {
  std::string out;
  for (char c : word) {
    if (c >= 'A' && c <= 'Z') {
      out += '[';
      out += c;
      out += static_cast<char>(c + 32);
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

template <class List>
std::string joined(const List& items, std::string_view sep, auto&& each) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += each(item);
  }
  return out;
}

// The case arms of the bash/zsh name filter, built from the same lists as is_syncable_env_name.
std::string posix_name_filter() {
  auto contains = [](std::string_view w) { return "*" + any_case(w) + "*"; };
  auto starts = [](std::string_view w) { return any_case(w) + "*"; };
  auto equals = [](std::string_view w) { return any_case(w); };
  return "    " + joined(kSecretNameWords, "|", contains) + ") return 1 ;;\n    " +
         joined(kShellNamePrefixes, "|", starts) + ") return 1 ;;\n    " + joined(kSessionNames, "|", equals) +
         ") return 1 ;;";
}

std::string fish_library() {
  auto same = [](std::string_view w) { return std::string(w); };
  std::string text = kFishHookLibrary;
  replace_all(text, "@NAME_FILTER_REGEX@", joined(kSecretNameWords, "|", same));
  replace_all(text, "@PREFIX_REGEX@", joined(kShellNamePrefixes, "|", same));
  replace_all(text, "@SESSION_NAMES@", joined(kSessionNames, " ", same));
  fill_script_limits(text);
  return text;
}

std::string tracked_names_joined(const PosixIntegrationRequest& request) {
  return joined(tracked_env_names(request.environment.names), " ", [](const std::string& n) { return n; });
}

std::string heredoc_delimiter() {
  std::string hex;
  for (char c : core::new_uuid_v4())
    if (c != '-') hex += c;
  return "PALLEX_" + hex;
}

// Writes `content` to a file of the bootstrap's private folder through a quoted here-document.
std::string write_file_step(std::string_view file_name, const std::string& content) {
  const std::string delimiter = heredoc_delimiter();
  return "cat > \"$pallex_dir/" + std::string(file_name) + "\" <<'" + delimiter + "'\n" + content + "\n" + delimiter +
         "\n";
}

bool has_startup(const PosixIntegrationRequest& request) {
  return request.startup_script && !request.startup_script->empty();
}

}  // namespace

std::string posix_single_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else if (c == '\\')
      out += "'\\\\'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string posix_profile_text(const PosixIntegrationRequest& request) {
  std::string out;
  if (request.windows_paths) out += "__pallex_windows_paths=1\n__pallex_osc=633\n";
  for (const auto& [name, value] : select_restore_environment(request.environment))
    out += "export " + name + "=" + posix_single_quote(value) + "\n";
  if (request.environment.blacklist()) out += "__pallex_environment_mode=blacklist\n";
  out += "__pallex_environment_names=(" + tracked_names_joined(request) + ")\n";
  std::string library = kPosixHookLibrary;
  replace_all(library, "@NAME_FILTER@", posix_name_filter());
  fill_script_limits(library);
  out += library;
  return out;
}

std::string fish_init_text(const PosixIntegrationRequest& request) {
  std::string out;
  for (const auto& [name, value] : select_restore_environment(request.environment)) {
    if (name == "PATH") {
      out += "set -gx PATH";
      std::size_t start = 0;
      for (;;) {
        const auto end = value.find(':', start);
        out += " " + posix_single_quote(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      out += "\n";
    } else {
      out += "set -gx " + name + " " + posix_single_quote(value) + "\n";
    }
  }
  if (request.environment.blacklist()) out += "set -g __pallex_environment_mode blacklist\n";
  out += "set -g __pallex_environment_names " + tracked_names_joined(request) + "\n";
  out += fish_library();
  if (has_startup(request)) out += "\n" + *request.startup_script + "\n";
  return out;
}

std::string bash_startup_text(const PosixIntegrationRequest& request) {
  std::string out =
      "__pallex_dir=$PALLEX_SHELL_DIR\n"
      "__pallex_login=$PALLEX_SHELL_LOGIN\n"
      "unset PALLEX_SHELL_DIR PALLEX_SHELL_LOGIN\n" +
      std::string(kStartupExitTrap) +
      "if [ -n \"$__pallex_login\" ]; then\n"
      "  [ -r /etc/profile ] && . /etc/profile\n"
      "  if [ -r ~/.bash_profile ]; then . ~/.bash_profile\n"
      "  elif [ -r ~/.bash_login ]; then . ~/.bash_login\n"
      "  elif [ -r ~/.profile ]; then . ~/.profile\n"
      "  fi\n"
      "else\n"
      "  [ -r ~/.bashrc ] && . ~/.bashrc\n"
      "fi\n"
      ". \"$__pallex_dir/osc7.sh\"\n"
      "command rm -rf -- \"$__pallex_dir\"\n"
      "case $(trap -p EXIT) in *__pallex_dir*) trap - EXIT ;; esac\n"
      "unset __pallex_dir __pallex_login\n";
  out += "\n";
  if (has_startup(request)) out += *request.startup_script;
  out += "\n";
  return out;
}

std::string zsh_startup_text(const std::string& file_name, const PosixIntegrationRequest& request) {
  std::string out;
  if (file_name == ".zshenv")
    out +=
        "__pallex_dir=$PALLEX_SHELL_DIR\n"
        "__pallex_zdotdir_set=$PALLEX_ZDOTDIR_SET\n"
        "__pallex_zdotdir=$PALLEX_ZDOTDIR\n"
        "unset PALLEX_SHELL_DIR PALLEX_SHELL_LOGIN PALLEX_ZDOTDIR_SET PALLEX_ZDOTDIR\n" +
        std::string(kStartupExitTrap);
  out +=
      "if [ \"$__pallex_zdotdir_set\" = x ]; then export ZDOTDIR=\"$__pallex_zdotdir\"; else unset ZDOTDIR; fi\n"
      "if [ \"${HISTFILE-}\" = \"$__pallex_dir/.zsh_history\" ]; then HISTFILE=${ZDOTDIR:-$HOME}/.zsh_history; fi\n"
      "if [ -r \"${ZDOTDIR-$HOME}/" + file_name + "\" ]; then . \"${ZDOTDIR-$HOME}/" + file_name + "\"; fi\n";
  if (file_name != ".zlogin") {
    out +=
        "__pallex_zdotdir_set=${ZDOTDIR+x}\n"
        "__pallex_zdotdir=${ZDOTDIR-}\n"
        "export ZDOTDIR=\"$__pallex_dir\"\n";
    return out;
  }
  // zsh lists no traps in a command substitution: the list goes through a file.
  out +=
      ". \"$__pallex_dir/osc7.sh\"\n"
      "trap > \"$__pallex_dir/traps\"\n"
      "case $(<\"$__pallex_dir/traps\") in *__pallex_dir*) trap - EXIT ;; esac\n"
      "command rm -rf -- \"$__pallex_dir\"\n"
      "unset __pallex_dir __pallex_zdotdir __pallex_zdotdir_set\n";
  if (has_startup(request)) {
    out +=
        "__pallex_startup() {\n"
        "  precmd_functions=(${precmd_functions:#__pallex_startup})\n"
        "  unfunction __pallex_startup\n"
        "  zmodload zsh/sched\n"
        "  sched +0 " +
        posix_single_quote(*request.startup_script) +
        "\n"
        "}\n"
        "precmd_functions+=(__pallex_startup)\n";
  }
  return out;
}

std::string posix_bootstrap_script(const PosixIntegrationRequest& request) {
  std::string s = "# __PALLEX_SHELL_INTEGRATION_V1\n";
  s += "pallex_shell=" + (request.shell ? posix_single_quote(*request.shell) : std::string("${SHELL:-/bin/sh}")) + "\n";
  s += "pallex_login_arg=-l\n";
  s +=
      "case \"${pallex_shell##*/}\" in\n"
      "  bash|zsh|fish) ;;\n"
      "  *) exec \"$pallex_shell\" \"$pallex_login_arg\" ;;\n"
      "esac\n"
      "pallex_dir=$(umask 077 && mktemp -d \"${TMPDIR:-/tmp}/pallex-shell.XXXXXXXX\") || "
      "exec \"$pallex_shell\" \"$pallex_login_arg\"\n"
      // Only while the bootstrap writes the folder: the shell takes over after that.
      "trap 'command rm -rf -- \"$pallex_dir\"' EXIT\n"
      "trap 'exit 129' HUP\n"
      "trap 'exit 143' TERM\n"
      "export PALLEX_SHELL_DIR=\"$pallex_dir\"\n"
      "export PALLEX_SHELL_LOGIN=\"$pallex_login_arg\"\n";
  // fish reads its initialisation from the private folder too, so that neither
  // restored values nor the startup script stand on its command line.
  s += "case \"${pallex_shell##*/}\" in\n  fish)\n";
  s += write_file_step("init.fish",
                       "set -g __pallex_dir $PALLEX_SHELL_DIR\n"
                       "set -e PALLEX_SHELL_DIR\n"
                       "set -e PALLEX_SHELL_LOGIN\n"
                       "command rm -rf -- $__pallex_dir\n"
                       "set -e __pallex_dir\n" +
                           fish_init_text(request));
  s +=
      "    exec \"$pallex_shell\" \"$pallex_login_arg\" --interactive --init-command "
      "'source \"$PALLEX_SHELL_DIR/init.fish\"' ;;\n"
      "esac\n";
  s += write_file_step("osc7.sh", posix_profile_text(request));
  s += write_file_step("bashrc", bash_startup_text(request));
  for (const char* name : kZshFiles) s += write_file_step(name, zsh_startup_text(name, request));
  // The shell replaces the bootstrap (exec) and so leads the terminal's
  // session, as under any terminal: when the session ends, the hangup reaches
  // the shell, which hands it on to its jobs. (A shell run as a child of the
  // bootstrap never heard it: the terminal tells only the session's leader.)
  s +=
      "case \"${pallex_shell##*/}\" in\n"
      "  bash) exec \"$pallex_shell\" --noprofile --rcfile \"$pallex_dir/bashrc\" -i ;;\n"
      "  zsh)\n"
      "    export PALLEX_ZDOTDIR_SET=\"${ZDOTDIR+x}\"\n"
      "    export PALLEX_ZDOTDIR=\"${ZDOTDIR-}\"\n"
      "    export ZDOTDIR=\"$pallex_dir\"\n"
      "    exec \"$pallex_shell\" -i \"$pallex_login_arg\" ;;\n"
      "esac\n";
  return s;
}

std::string posix_bootstrap_file(const PosixIntegrationRequest& request) {
  return "command rm -f -- \"$0\"\n" + posix_bootstrap_script(request) + "\n";
}

std::string build_posix_shell_integration(const PosixIntegrationRequest& request) {
  return "exec /bin/sh -c " + posix_single_quote(posix_bootstrap_script(request));
}

}  // namespace pallex::terminal
