#include "sync/decisions/rule_decisions.hpp"

#include "sync/compare/identity_compare.hpp"

#include <algorithm>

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
  if (l && r && l->kind != r->kind) {
    out.results.push_back(rule_result(path, core::PathOutcome::Failed, kRuleConflictMessage));
    return;
  }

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
  // Nothing to carry over: neither side changed, both are gone, or both are
  // folders (a folder is never copied over one).
  if ((!l && !r) || (!local_changed && !remote_changed) || (is_dir(local) && is_dir(remote))) {
    record_sides(baseline, path, local, remote);
    return;
  }
  // Two edits that look alike are still two edits until their bytes are compared.
  const bool look_alike = local_changed && remote_changed && identity_unchanged(local, remote);
  const auto conflict = [&] {
    out.results.push_back(rule_result(path, core::PathOutcome::Failed, kRuleConflictMessage));
    if (look_alike) out.look_alike_edits.push_back(path);
  };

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

bool within(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// A folder a plan deletes while its side holds something below it that the
// plan does not delete (a file added there, an edit kept): the folder's delete
// becomes its conflict and nothing below it is deleted. `target` is the side
// the plan writes.
void hold_folder_deletes(std::vector<Change>& plan, const Inventory& target, RuleDecisions& out) {
  std::set<std::string> deleted;
  for (const Change& c : plan)
    if (c.action == ChangeAction::Delete) deleted.insert(c.path);
  std::vector<std::string> held;
  // Deepest first: a descendant sorts after its folder, so it is decided before it.
  for (auto it = plan.rbegin(); it != plan.rend(); ++it) {
    if (it->action != ChangeAction::Delete || !it->directory) continue;
    const std::string& folder = it->path;
    for (auto below = target.upper_bound(folder); below != target.end() && within(below->first, folder); ++below)
      if (!deleted.count(below->first)) {
        held.push_back(folder);
        deleted.erase(folder);
        break;
      }
  }
  if (held.empty()) return;
  std::erase_if(plan, [&](const Change& c) {
    return c.action == ChangeAction::Delete &&
           std::any_of(held.begin(), held.end(), [&](const std::string& f) { return c.path == f || within(c.path, f); });
  });
  for (const std::string& folder : held)
    out.results.push_back(rule_result(folder, core::PathOutcome::Failed, kRuleConflictMessage));
}

// Every folder above a copied path that the plan's target side lacks is made
// by the plan first (a folder deleted there while the other side added to it).
void make_missing_parents(std::vector<Change>& plan, const Inventory& source, const Inventory& target) {
  std::set<std::string> made;
  for (const Change& c : plan)
    if (c.action == ChangeAction::Mkdir) made.insert(c.path);
  std::vector<Change> added;
  for (const Change& c : plan) {
    if (c.action == ChangeAction::Delete) continue;
    for (std::size_t slash = c.path.find('/'); slash != std::string::npos; slash = c.path.find('/', slash + 1)) {
      const std::string parent = c.path.substr(0, slash);
      const sftp::Identity* folder = find_entry(source, parent);
      if (target.count(parent) || made.count(parent) || !folder || folder->kind != "dir") continue;
      made.insert(parent);
      added.push_back(Change{parent, ChangeAction::Mkdir, 0, true});
    }
  }
  if (added.empty()) return;
  plan.insert(plan.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  std::stable_sort(plan.begin(), plan.end(), [](const Change& a, const Change& b) { return a.path < b.path; });
}

// A completed copy: the planned source and the target found now, when they agree.
void record_copy(BaselineMap& baseline, bool upload, const std::string& path,
                 const std::optional<sftp::Identity>& source, const std::optional<sftp::Identity>& target) {
  if (!identity_unchanged(source, target)) return;
  if (upload)
    record_sides(baseline, path, source, target);
  else
    record_sides(baseline, path, target, source);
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
  // Uploads write the remote side, downloads the local one.
  const std::size_t decided = out.results.size();
  hold_folder_deletes(out.uploads, remote, out);
  hold_folder_deletes(out.downloads, local, out);
  make_missing_parents(out.uploads, local, remote);
  make_missing_parents(out.downloads, remote, local);
  if (out.results.size() != decided)
    std::stable_sort(out.results.begin(), out.results.end(),
                     [](const core::PathResult& a, const core::PathResult& b) { return a.path < b.path; });
  return out;
}

void settle_equal_edits(RuleDecisions& decisions, BaselineMap& baseline, const Inventory& local,
                        const Inventory& remote, const std::set<std::string>& equal) {
  std::set<std::string> settled;
  std::erase_if(decisions.look_alike_edits, [&](const std::string& path) {
    if (!equal.count(path)) return false;
    record_sides(baseline, path, optional_of(find_entry(local, path)), optional_of(find_entry(remote, path)));
    settled.insert(path);
    return true;
  });
  std::erase_if(decisions.results, [&](const core::PathResult& r) { return settled.count(r.path) > 0; });
}

void record_transfer_baselines(const Inventory& local, const Inventory& remote, BaselineMap& baseline,
                               const std::vector<FinishedRuleTransfer>& finished) {
  for (const auto& transfer : finished) {
    const bool upload = !transfer.download;
    record_copy(baseline, upload, transfer.path, upload ? transfer.local : transfer.remote,
                optional_of(find_entry(upload ? remote : local, transfer.path)));
  }
}

void confirm_applied_baseline(BaselineMap& baseline, bool upload_plan, const std::string& path,
                              const std::optional<sftp::Identity>& source_entry,
                              const std::optional<sftp::Identity>& fresh_target) {
  record_copy(baseline, upload_plan, path, source_entry, fresh_target);
}

}  // namespace pallex::sync
