/*
 * Pairs the entries of two inventories by path and gives every path of their union one action. The
 * plan walk passes one or both entries of a path to the classifier, which picks the action and
 * takes size and folder flag from the deciding side. The mirror flag matters only for paths the
 * target alone holds. Nothing on either side is modified here.
 */
#include "sync/compare/change.hpp"

#include <algorithm>

namespace pallex::sync {
namespace {

bool is_special(const sftp::Identity& e) { return e.kind == "symlink" || e.kind == "other"; }

// Same size and the same whole second on both sides, both times known.
bool looks_unchanged(const sftp::Identity& source, const sftp::Identity& target) {
  // A missing time on either side makes equal sizes count as changed. Times are tested for
  // equality, so a newer target is changed too.
  return source.size == target.size && source.modified && target.modified && *source.modified == *target.modified;
}

ChangeAction decide(const sftp::Identity* source, const sftp::Identity* target, bool mirror) {
  using A = ChangeAction;
  // Kinds are compared before links are skipped, so a file facing a link is blocked, not skipped.
  if (source && target && source->kind != target->kind) return A::Blocked;
  if (source) {
    if (is_special(*source)) return A::Skipped;
    if (!target) return source->kind == "dir" ? A::Mkdir : A::New;
  }
  // A source without a target has returned by now, and a missing source implies a target, so this
  // dereference holds.
  if (is_special(*target)) return A::Skipped;
  if (source) {
    if (source->kind == "dir") return A::Unchanged;
    return looks_unchanged(*source, *target) ? A::Unchanged : A::Changed;
  }
  // A link or "other" entry found only on the target was skipped above, so mirroring never plans
  // its deletion.
  return mirror ? A::Delete : A::Skipped;
}

}  // namespace

std::string_view change_action_text(ChangeAction action) {
  switch (action) {
    case ChangeAction::New:
      return "new";
    case ChangeAction::Mkdir:
      return "mkdir";
    case ChangeAction::Changed:
      return "changed";
    case ChangeAction::Unchanged:
      return "unchanged";
    case ChangeAction::Delete:
      return "delete";
    case ChangeAction::Skipped:
      return "skipped";
    case ChangeAction::Blocked:
      return "blocked";
  }
  return "skipped";
}

Change classify_change(std::string path, const sftp::Identity* source, const sftp::Identity* target, bool mirror) {
  // At least one pointer must be set; with both null this would dereference null.
  const sftp::Identity& deciding = source ? *source : *target;
  return Change{std::move(path), decide(source, target, mirror), deciding.size, deciding.kind == "dir"};
}

std::vector<Change> plan_changes(const Inventory& source, const Inventory& target, bool mirror) {
  std::vector<Change> plan;
  // The larger size is the least the union can hold; the plan grows past it when paths differ.
  plan.reserve(std::max(source.size(), target.size()));
  auto s = source.begin();
  auto t = target.begin();
  // Both maps are in byte order: walk them side by side.
  while (s != source.end() || t != target.end()) {
    // With source "a", "c" and target "b", "c", this takes "a" alone, the next branch "b" alone,
    // and the last one pairs "c". An exhausted side is tested first, so its end iterator is never
    // read.
    if (t == target.end() || (s != source.end() && s->first < t->first)) {
      plan.push_back(classify_change(s->first, &s->second, nullptr, mirror));
      ++s;
    } else if (s == source.end() || t->first < s->first) {
      plan.push_back(classify_change(t->first, nullptr, &t->second, mirror));
      ++t;
    } else {
      plan.push_back(classify_change(s->first, &s->second, &t->second, mirror));
      ++s;
      ++t;
    }
  }
  return plan;
}

void write_change(core::JsonWriter& out, const Change& change) {
  out.begin_object();
  out.member("path", change.path);
  out.member("action", change_action_text(change.action));
  out.member("size", change.size);
  out.member("directory", change.directory);
  out.end_object();
}

}  // namespace pallex::sync
