#pragma once
// A key file's fingerprint, key type and comment, as the system's ssh-keygen
// prints them ("256 SHA256:... comment (ED25519)"). ssh-keygen runs without a
// terminal, reads /dev/null and is ended after a time limit, so it can never
// stop to ask for a passphrase.

#include "core/json.hpp"
#include "core/result.hpp"

#include <string>

namespace pallex::desktop {

struct KeyFingerprint {
  std::string fingerprint;
  std::string key_type;  // "" when the output names none
  std::string comment;   // left out of the JSON when empty

  core::Json to_json() const;
};

// Reads ssh-keygen's standard output. Failure: "unexpected ssh-keygen output: <output>".
core::Result<KeyFingerprint> parse_ssh_keygen_fingerprint(std::string_view stdout_text);

// Runs `ssh-keygen -lf <key_path>`. Blocking: run it as a blocking job.
// Failures: "failed to run ssh-keygen: <why>", ssh-keygen's trimmed standard
// error, or "ssh-keygen exited with exit code: <n>" when it printed none.
core::Result<KeyFingerprint> run_ssh_keygen_fingerprint(const std::string& key_path);

}  // namespace pallex::desktop
