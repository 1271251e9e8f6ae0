#include "ssh/auth/agent_status.hpp"

#include "ssh/auth/wire.hpp"
#include "ssh/host_keys/public_key.hpp"

#include <array>
#include <string_view>

namespace pallex::ssh {
namespace {

// A certificate's type name, the plain key type it certifies, and how many
// length-prefixed public fields of that key follow the certificate's nonce.
struct CertifiedKind {
  std::string_view cert_type;
  std::string_view key_type;
  int public_fields;
};

constexpr std::array<CertifiedKind, 8> kCertifiedKinds{{
    {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519", 1},                                   // pk
    {"ssh-rsa-cert-v01@openssh.com", "ssh-rsa", 2},                                           // e, n
    {"ssh-dss-cert-v01@openssh.com", "ssh-dss", 4},                                           // p, q, g, y
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256", 2},                   // curve, Q
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384", 2},                   // curve, Q
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521", 2},                   // curve, Q
    {"sk-ssh-ed25519-cert-v01@openssh.com", "sk-ssh-ed25519@openssh.com", 2},                 // pk, application
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com", 3}, // curve, Q, application
}};

const CertifiedKind* certified_kind(std::string_view cert_type) {
  for (const auto& kind : kCertifiedKinds)
    if (kind.cert_type == cert_type) return &kind;
  return nullptr;
}

}  // namespace

core::Json AgentStatus::to_json() const {
  core::Json out = core::Json::object();
  out["available"] = available;
  out["keys"] = keys;
  return out;
}

std::optional<std::vector<std::uint8_t>> certified_key_blob(std::span<const std::uint8_t> certificate) {
  wire::Reader in(certificate);
  const auto type = in.text();
  if (!type) return std::nullopt;
  const CertifiedKind* kind = certified_kind(*type);
  if (!kind || !in.string()) return std::nullopt;  // the nonce
  std::vector<std::uint8_t> out;
  wire::put_string(out, kind->key_type);
  for (int i = 0; i < kind->public_fields; ++i) {
    const auto field = in.string();
    if (!field) return std::nullopt;
    wire::put_string(out, *field);
  }
  return out;
}

std::optional<std::string> agent_identity_line(const AgentIdentity& identity) {
  std::string fingerprint;
  if (identity.certificate) {
    const auto key = certified_key_blob(identity.key_blob);
    if (!key) return std::nullopt;
    fingerprint = sha256_fingerprint(std::string_view(reinterpret_cast<const char*>(key->data()), key->size()));
  } else {
    fingerprint = sha256_fingerprint(
        std::string_view(reinterpret_cast<const char*>(identity.key_blob.data()), identity.key_blob.size()));
  }
  return identity.key_type + " " + fingerprint + " " + identity.comment;
}

core::Task<AgentStatus> ssh_agent_status() {
  AgentStatus status;
  auto agent = co_await connect_ssh_agent();
  if (!agent) co_return status;
  auto identities = co_await list_agent_identities(*agent);
  if (!identities) co_return status;
  status.available = true;
  for (const auto& identity : *identities)
    if (auto line = agent_identity_line(identity)) status.keys.push_back(std::move(*line));
  co_return status;
}

}  // namespace pallex::ssh
