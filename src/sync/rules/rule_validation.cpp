/*
 * Judges a sync rule before it is stored and holds the path comparison this rests on.
 * validate_sync_rule runs the field checks, turns a failed check's number into its sentence, then
 * compares the rule with the stored ones and builds the exclusion matcher last. Roots are compared
 * as text in their normalized form, and the file system is never asked. Nothing is kept between
 * calls.
 */
#include "sync/rules/rule_validation.hpp"

#include "sync/limits.hpp"
#include "sync/patterns/exclusion_matcher.hpp"

namespace pallex::sync {
namespace {

// The '/'-separated parts of a path, empty ones included.
std::vector<std::string_view> split_parts(std::string_view path) {
  // The path "/a//b" gives "", "a", "" and "b", and an empty path gives one empty part, so the
  // result always has at least one.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// The code points that Unicode gives the White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether the UTF-8 text holds only white space (or nothing). A byte that
// starts no well-formed sequence counts as a character that is not white space.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The first byte tells the length: 0x20 gives 1, 0xC2 gives 2 and 0xE3 gives 3. A continuation
    // byte (0x80 to 0xBF) cannot start a character and gives 0.
    std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    // The second test keeps a sequence cut off at the end of the text from being read past it.
    if (length == 0 || i + length > text.size()) return false;
    // The mask keeps the first byte's payload bits. For E3 80 80 it is 0x7F >> 3 = 0x0F, which
    // leaves 3, and two shifts by 6 make that 0x3000, a space in the list above.
    char32_t c = length == 1 ? b : b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_unicode_space(c)) return false;
    i += length;
  }
  return true;
}

// System calls take paths as C strings that end at the first NUL, so a path holding one would be
// used shorter than it was checked.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed)
    if (text == a) return true;
  return false;
}

}  // namespace

// Each number is also a position in the table of rule_check_message, so a check that is added or
// moved needs the same change there.
int first_failed_rule_check(const Rule& rule) {
  if (rule.id.empty() || rule.id.size() > kRuleIdMaxBytes) return 1;
  if (is_blank(rule.name)) return 2;
  if (rule.host_id.empty()) return 3;
  if (!rule.local_path.starts_with('/') || holds_nul(rule.local_path)) return 4;
  // "//" and "/./" both normalize to nothing and count as the root. The remote check below looks
  // only for slashes, because "/." then fails check 8.
  if (normalize_rule_root(rule.local_path).empty()) return 5;
  if (!rule.remote_path.starts_with('/') || holds_nul(rule.remote_path)) return 6;
  if (rule.remote_path.find_first_not_of('/') == std::string::npos) return 7;
  for (auto part : split_parts(rule.remote_path))
    if (part == "." || part == "..") return 8;
  // A "." part is harmless here since normalizing drops it. A ".." part would stay as an ordinary
  // name, and "/a/../b" would not be seen to overlap "/b".
  for (auto part : split_parts(rule.local_path))
    if (part == "..") return 9;
  if (!is_one_of(rule.mode, {"both", "upload", "download"})) return 10;
  if (!is_one_of(rule.conflict_policy, {"manual", "local", "remote"})) return 11;
  if (rule.interval_seconds < kRuleIntervalMinSeconds || rule.interval_seconds > kRuleIntervalMaxSeconds) return 12;
  if (rule.excludes.size() > kMaxExclusionPatterns) return 13;
  for (const auto& pattern : rule.excludes)
    if (pattern.size() > kMaxExclusionPatternBytes) return 14;
  return 0;
}

// The sentences below spell these limits out.
static_assert(kRuleIdMaxBytes == 128 && kRuleIntervalMinSeconds == 2 && kRuleIntervalMaxSeconds == 3600 &&
              kMaxExclusionPatterns == 200 && kMaxExclusionPatternBytes == 512);

std::string_view rule_check_message(int check) {
  static constexpr std::string_view kMessages[] = {
      "id must be 1 to 128 bytes",
      "name must not be blank",
      "hostId must not be empty",
      "localPath must be an absolute path (beginning with '/', no NUL)",
      "localPath must not be the root folder",
      "remotePath must be an absolute path (beginning with '/', no NUL)",
      "remotePath must not be the root folder",
      "remotePath must not hold a \".\" or \"..\" part",
      "localPath must not hold a \"..\" part",
      "mode must be \"both\", \"upload\" or \"download\"",
      "conflictPolicy must be \"manual\", \"local\" or \"remote\"",
      "intervalSeconds must be between 2 and 3600 seconds",
      "excludes must be at most 200 exclusion patterns of at most 512 bytes each",
      "excludes must be at most 200 exclusion patterns of at most 512 bytes each",
  };
  // Check 1 is the first sentence; 0, 15 and other numbers outside the table give an empty view.
  // The table is static, so the returned view stays valid.
  return check >= 1 && check <= 14 ? kMessages[check - 1] : std::string_view{};
}

core::Result<void> validate_sync_rule(const Rule& rule, const std::vector<const Rule*>& stored) {
  if (const int check = first_failed_rule_check(rule); check != 0)
    return core::app_error_from_message(std::string(kInvalidRulePrefix) + std::string(rule_check_message(check)));
  // A disabled rule may share roots with others, and the comparison applies once it is validated
  // as enabled.
  if (rule.enabled)
    for (const Rule* other : stored)
      if (rules_overlap(rule, *other)) {
        // Two rules on one folder would each take the other's changes for edits of the user's.
        const bool local = sync_roots_overlap(rule.local_path, other->local_path);
        // When both sides overlap, the local one is reported. When the local one does not,
        // rules_overlap can only have been true through the remote roots, so the two hosts are the
        // same.
        return core::app_error_from_message(
            std::string(kOverlappingRootsMessage) + ": " + (local ? "localPath " : "remotePath ") +
            (local ? rule.local_path : rule.remote_path) + " is, holds or lies inside " +
            (local ? other->local_path : other->remote_path) + " of the rule \"" + other->name + "\"" +
            (local ? "" : " on the same host"));
      }
  // The matcher is built only to learn whether the patterns compile and is then dropped. This
  // applies to disabled rules too.
  auto matcher = build_exclusion_matcher(rule.excludes);
  if (!matcher) return std::move(matcher).error();
  return {};
}

std::string normalize_rule_root(std::string_view root) {
  std::string out;
  for (auto part : split_parts(root)) {
    if (part.empty() || part == ".") continue;
    // The separator goes before each part but the first, so a normal form neither begins nor ends
    // with '/', which sync_roots_overlap relies on.
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

bool sync_roots_overlap(std::string_view a, std::string_view b) {
  const std::string x = normalize_rule_root(a);
  const std::string y = normalize_rule_root(b);
  // The '/' test keeps whole names apart: "srv/site2" begins with "srv/site", but the next
  // character is '2'. The size test comes first so that this character exists.
  const auto within = [](const std::string& inner, const std::string& outer) {
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
  };
  return x == y || within(x, y) || within(y, x);
}

bool rules_overlap(const Rule& a, const Rule& b) {
  // A rule being saved again meets its own stored version here, which must not count as an
  // overlap.
  if (!a.enabled || !b.enabled || a.id == b.id) return false;
  // Local roots share one machine and are always compared, while equal remote paths on different
  // hosts are different folders.
  return sync_roots_overlap(a.local_path, b.local_path) ||
         (a.host_id == b.host_id && sync_roots_overlap(a.remote_path, b.remote_path));
}

}  // namespace pallex::sync
