/*
 * Runs ssh-keygen on a key file and splits what it prints into fingerprint, key type and comment.
 * run_ssh_keygen_fingerprint passes the output on only after a zero exit status;
 * parse_ssh_keygen_fingerprint then cuts it at whitespace and reads the fields by position. A run
 * or a parse that fails comes back as a text.
 */
#include "desktop/system/key_fingerprint.hpp"

#include "core/text.hpp"
#include "platform/launcher.hpp"
#include "core/utf8.hpp"
#include "desktop/limits.hpp"

#include <sstream>
#include <vector>

namespace pallex::desktop {
namespace {

std::string join(std::vector<std::string>::const_iterator b, std::vector<std::string>::const_iterator e) {
  std::string out;
  for (auto it = b; it != e; ++it) {
    if (!out.empty()) out += ' ';
    out += *it;
  }
  return out;
}

// The status of a signalled child is taken as 128 plus the signal, so 137 reads "signal: 9".
std::string exit_status_text(const platform::Launcher::Output& out) {
  if (out.signalled) return "signal: " + std::to_string(out.status - 128);
  return "exit code: " + std::to_string(out.status);
}

}  // namespace

core::Json KeyFingerprint::to_json() const {
  core::Json j = core::Json::object();
  j["fingerprint"] = fingerprint;
  j["keyType"] = key_type;
  if (!comment.empty()) j["comment"] = comment;
  return j;
}

core::Result<KeyFingerprint> parse_ssh_keygen_fingerprint(std::string_view stdout_text) {
  const std::string text = core::trimmed(core::to_utf8_lossy(stdout_text));
  std::vector<std::string> tokens;
  std::istringstream in(text);
  for (std::string t; in >> t;) tokens.push_back(t);
  if (tokens.size() < 2) return core::fail("unexpected ssh-keygen output: " + text);

  KeyFingerprint out;
  out.fingerprint = tokens[1];  // tokens[0] is the key size in bits
  auto comment_end = tokens.cend();
  const std::string& last = tokens.back();
  // Only a third or later token can be the type. "256 SHA256:abc my key (ED25519)" gives the type
  // ED25519 and leaves "my key" as the comment; a last token without the parentheses stays in the
  // comment.
  if (tokens.size() > 2 && last.size() >= 2 && last.front() == '(' && last.back() == ')') {
    const auto b = last.find_first_not_of('(');
    const auto e = last.find_last_not_of(')');
    // For "()" b is 1 and e is 0, so the type stays empty.
    out.key_type = b == std::string::npos || e < b ? "" : last.substr(b, e - b + 1);
    --comment_end;
  }
  // Joined with single spaces: longer gaps in the comment are lost.
  if (tokens.size() > 2) out.comment = join(tokens.cbegin() + 2, comment_end);
  return out;
}

core::Result<KeyFingerprint> run_ssh_keygen_fingerprint(const std::string& key_path) {
  // The launcher gives the child its own session (no controlling terminal) and /dev/null as input.
  auto run = platform::Launcher("ssh-keygen").arg("-lf").arg(key_path).output(desktop_timing().ssh_keygen_limit);
  if (!run) return core::fail("failed to run ssh-keygen: " + core::failure_text(run.error()));
  if (run->status != 0) {
    std::string err = core::trimmed(core::to_utf8_lossy(run->stderr_text));
    if (err.empty()) err = "ssh-keygen exited with " + exit_status_text(*run);
    return core::fail(std::move(err));
  }
  return parse_ssh_keygen_fingerprint(run->stdout_text);
}

}  // namespace pallex::desktop
