#include "sync/decisions/rule_decisions.hpp"

#include "sync/compare/identity_compare.hpp"

namespace pallex::sync {
namespace {

bool is_dir(const std::optional<sftp::Identity>& e) { return e && e->kind == "dir"; }
bool is_file_or_dir(const sftp::Identity& e) { return e.kind == "file" || e.kind == "dir"; }

const sftp::Identity* find_entry(const Inventory& inventory, const std::string& path) {
  const auto it = inventory.find(path);
  return it == inventory.end() ? nullptr : &it->second;
}

std::optional<sftp::Identity> optional_of(const sftp::Identity* e) {
  return e ? std::optional<sftp::Identity>(*e) : std::nullopt;
}

// The baseline takes both sides as they are now; both gone removes the entry.
void record_sides(BaselineMap& baseline, const std::string& path, const std::optional<sftp::Identity>& local,
                  const std::optional<sftp::Identity>& remote) {
  if (!local && !remote) {
    baseline.erase(path);
    return;
  }
  auto& entry = baseline[path];
  entry.local = local;
  entry.remote = remote;
}

core::PathResult rule_result(const std::string& path, core::PathOutcome outcome, std::string_view message) {
  return core::PathResult{path, std::nullopt, outcome, std::string(message)};
}

// One path of the decision; `b` is its baseline entry, if any.
void decide_path(const std::string& path, const sftp::Identity* l, const sftp::Identity* r, BaselineMap& baseline,
                 const RuleSettings& rule, RuleDecisions& out) {
  if ((l && !is_file_or_dir(*l)) || (r && !is_file_or_dir(*r))) {
    out.results.push_back(rule_result(path, core::PathOutcome::Skipped, kRuleSkippedMessage));
    return;
  }
  const auto conflict = [&] { out.results.push_back(rule_result(path, core::PathOutcome::Failed, kRuleConflictMessage)); };
  if (l && r && l->kind != r->kind) return conflict();

  const std::optional<sftp::Identity> local = optional_of(l), remote = optional_of(r);
  const auto b = baseline.find(path);
  bool local_changed = false, remote_changed = false;
  if (b != baseline.end()) {
    local_changed = !same_as_baseline(local, b->second.local);
    remote_changed = !same_as_baseline(remote, b->second.remote);
  } else if (!identity_unchanged(local, remote)) {
    local_changed = l != nullptr;
    remote_changed = r != nullptr;
  }
  // Nothing to carry over: neither side changed, both are gone, both changed
  // to the same thing, or both are folders (a folder is never copied over one).
  const bool agree_now = (local_changed && remote_changed && identity_unchanged(local, remote)) ||
                         (is_dir(local) && is_dir(remote));
  if ((!l && !r) || (!local_changed && !remote_changed) || agree_now) {
    record_sides(baseline, path, local, remote);
    return;
  }

  Winner winner = local_changed && remote_changed ? rule.conflict_policy : local_changed ? Winner::Local : Winner::Remote;
  winner = limit_winner_by_mode(winner, rule.mode, rule.conflict_policy);
  const bool has_baseline = b != baseline.end();
  // A delete is carried over only onto a side that still looks as the
  // baseline recorded it: a deletion never overrides an edit, whatever the policy.
  switch (winner) {
    case Winner::Local:
      if (l)
        out.uploads.push_back(make_rule_change(path, l, r, is_dir(local) && !r ? ChangeAction::Mkdir : ChangeAction::Changed));
      else if (rule.propagate_deletes && has_baseline && !remote_changed)
        out.uploads.push_back(make_rule_change(path, l, r, ChangeAction::Delete));
      else
        conflict();
      return;
    case Winner::Remote:
      if (r)
        out.downloads.push_back(
            make_rule_change(path, l, r, is_dir(remote) && !l ? ChangeAction::Mkdir : ChangeAction::Changed));
      else if (rule.propagate_deletes && has_baseline && !local_changed)
        out.downloads.push_back(make_rule_change(path, l, r, ChangeAction::Delete));
      else
        conflict();
      return;
    case Winner::Manual:
      return conflict();
  }
}

}  // namespace

std::optional<RuleMode> rule_mode_from_text(std::string_view text) {
  if (text == "both") return RuleMode::Both;
  if (text == "upload") return RuleMode::Upload;
  if (text == "download") return RuleMode::Download;
  return std::nullopt;
}

Winner conflict_policy_from_text(std::string_view text) {
  if (text == "local") return Winner::Local;
  if (text == "remote") return Winner::Remote;
  return Winner::Manual;
}

RuleSettings rule_settings(const Rule& rule) {
  return RuleSettings{rule_mode_from_text(rule.mode), conflict_policy_from_text(rule.conflict_policy),
                      rule.propagate_deletes};
}

bool same_as_baseline(const std::optional<sftp::Identity>& present, const std::optional<sftp::Identity>& recorded) {
  if (!present || !recorded) return !present && !recorded;
  if (present->kind == "dir" && recorded->kind == "dir") return true;
  return identity_equals(*present, *recorded);
}

bool identity_unchanged(const std::optional<sftp::Identity>& local, const std::optional<sftp::Identity>& remote) {
  if (!local || !remote) return !local && !remote;
  if (local->kind != remote->kind) return false;
  if (local->kind == "dir") return true;
  if (local->kind != "file") return false;
  return local->size == remote->size && local->modified && remote->modified && *local->modified == *remote->modified;
}

Change make_rule_change(std::string path, const sftp::Identity* local, const sftp::Identity* remote,
                        ChangeAction action) {
  const sftp::Identity* sized = local ? local : remote;
  return Change{std::move(path), action, sized ? sized->size : 0, sized && sized->kind == "dir"};
}

Winner limit_winner_by_mode(Winner winner, std::optional<RuleMode> mode, Winner policy) {
  if (!mode) return Winner::Manual;
  if (*mode == RuleMode::Upload && winner == Winner::Remote)
    return policy == Winner::Local ? Winner::Local : Winner::Manual;
  if (*mode == RuleMode::Download && winner == Winner::Local)
    return policy == Winner::Remote ? Winner::Remote : Winner::Manual;
  return winner;
}

RuleDecisions decide_rule_paths(const Inventory& local, const Inventory& remote, BaselineMap& baseline,
                                const RuleSettings& rule) {
  // The candidates: every path of the three maps, in byte order, once. The
  // baseline changes while it is walked, so its paths are taken first.
  std::vector<std::string> recorded;
  recorded.reserve(baseline.size());
  for (const auto& [path, entry] : baseline) recorded.push_back(path);

  RuleDecisions out;
  auto l = local.begin();
  auto r = remote.begin();
  auto b = recorded.begin();
  while (l != local.end() || r != remote.end() || b != recorded.end()) {
    const std::string* next = nullptr;
    if (l != local.end()) next = &l->first;
    if (r != remote.end() && (!next || r->first < *next)) next = &r->first;
    if (b != recorded.end() && (!next || *b < *next)) next = &*b;
    const std::string path = *next;
    const sftp::Identity* le = nullptr;
    const sftp::Identity* re = nullptr;
    if (l != local.end() && l->first == path) le = &(l++)->second;
    if (r != remote.end() && r->first == path) re = &(r++)->second;
    if (b != recorded.end() && *b == path) ++b;
    decide_path(path, le, re, baseline, rule, out);
  }
  return out;
}

void record_transfer_baselines(const Inventory& local, const Inventory& remote, BaselineMap& baseline,
                               const std::vector<FinishedRuleTransfer>& finished) {
  for (const auto& transfer : finished) {
    const auto l = optional_of(find_entry(local, transfer.path));
    const auto r = optional_of(find_entry(remote, transfer.path));
    const bool source_as_planned =
        transfer.download ? same_as_baseline(r, transfer.remote) : same_as_baseline(l, transfer.local);
    if (source_as_planned && identity_unchanged(l, r)) record_sides(baseline, transfer.path, l, r);
  }
}

void confirm_applied_baseline(BaselineMap& baseline, bool upload_plan, const std::string& path,
                              const std::optional<sftp::Identity>& source_entry,
                              const std::optional<sftp::Identity>& fresh_local,
                              const std::optional<sftp::Identity>& fresh_remote) {
  if (!same_as_baseline(source_entry, upload_plan ? fresh_local : fresh_remote)) return;
  if (identity_unchanged(fresh_local, fresh_remote)) record_sides(baseline, path, fresh_local, fresh_remote);
}

}  // namespace pallex::sync
