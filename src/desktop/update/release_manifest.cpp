/*
 * Turns the text of a release manifest into a Release for one platform, and ranks version numbers.
 * parse_release_manifest reads the JSON, passes the date through format_pub_date and picks the
 * object that holds url and signature; the first required field it cannot find ends it with an
 * error. The version stays text there, so a caller that wants to rank it runs parse_version and
 * compare_versions itself. No state is kept between calls.
 */
#include "desktop/update/release_manifest.hpp"

#include <charconv>
#include <cstdio>

namespace pallex::desktop {
namespace {

using core::fail;

// The length test comes first so that no index runs past the end. The digit test refuses signs and
// spaces, so from_chars cannot fail on the two and four digit fields read here.
bool read_number(std::string_view s, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > s.size()) return false;
  for (std::size_t i = pos; i < pos + len; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  std::from_chars(s.data() + pos, s.data() + pos + len, out);
  return true;
}

// A missing key, a null and a value of another type all give nullopt, so a manifest whose
// `version` is a number is reported as missing it.
std::optional<std::string> optional_text(const core::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// "v1.2.3-beta.1" loses its v, splits at the first dash and gives parts {1, 2, 3} with the suffix
// "beta.1". A dash with nothing after it is refused.
std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  Version v;
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (v.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  while (true) {
    const auto dot = text.find('.');
    const auto piece = text.substr(0, dot);
    unsigned long long n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // An empty piece (as in "1..2" or "1."), anything left after the digits, or a number too large
    // for the type refuses the whole version.
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    v.parts.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  const auto n = std::max(a.parts.size(), b.parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing parts count as 0, so "1.2" equals "1.2.0". Parts compare as numbers, so 1.10 is
    // newer than 1.9.
    const auto x = i < a.parts.size() ? a.parts[i] : 0;
    const auto y = i < b.parts.size() ? b.parts[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre_release == b.pre_release) return 0;
  if (a.pre_release.empty()) return 1;
  if (b.pre_release.empty()) return -1;
  return a.pre_release < b.pre_release ? -1 : 1;
}

core::Result<std::string> format_pub_date(std::string_view s) {
  const auto bad = [&] { return fail("invalid value for `pub_date`: " + std::string(s)); };
  int year, month, day, hour, minute, second;
  // The chain stops at its first failure, so the size test has to stay ahead of s[4] and the later
  // indexes.
  if (!read_number(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !read_number(s, 5, 2, month) || s[7] != '-' ||
      !read_number(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !read_number(s, 11, 2, hour) ||
      s[13] != ':' || !read_number(s, 14, 2, minute) || s[16] != ':' || !read_number(s, 17, 2, second))
    return bad();
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const auto digits_start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == digits_start) return bad();
  }
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // With the sign at pos, the colon is at pos + 3 and the minutes start at pos + 4, six
    // characters in all.
    if (!read_number(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !read_number(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    pos += 6;
  } else {
    return bad();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Text left after the offset is refused. The month is tested before it indexes kDays, whose
  // February has 29 days, hence the separate leap test: 2000 passes, 1900 does not. Second 60
  // leaves room for a leap second.
  if (pos != s.size() || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 60)
    return bad();
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day, hour, minute, second);
  return std::string(out);
}

core::Result<Release> parse_release_manifest(std::string_view text, std::string_view platform_key) {
  std::string parse_error;
  const core::Json manifest = core::parse_json_or_discarded(text, &parse_error);
  if (manifest.is_discarded()) return fail("invalid release manifest: " + parse_error);
  if (!manifest.is_object()) return fail("invalid release manifest: not an object");
  Release r;
  const auto version = optional_text(manifest, "version");
  if (!version) return fail("invalid release manifest: missing `version`");
  r.version = *version;
  r.notes = optional_text(manifest, "notes");
  if (auto date = optional_text(manifest, "pub_date")) {
    // A date that is present but malformed fails the whole manifest; an absent one does not.
    auto formatted = format_pub_date(*date);
    if (!formatted) return std::move(formatted).error();
    r.pub_date = *formatted;
  }
  const core::Json* entry = &manifest;
  // Without a `platforms` object the manifest itself must carry url and signature. With one, there
  // is no falling back to the top level when the platform is absent.
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end() && platforms->is_object()) {
    auto it = platforms->find(std::string(platform_key));
    if (it == platforms->end() || !it->is_object())
      return fail("the platform " + std::string(platform_key) + " was not found on the updater response");
    entry = &*it;
  }
  const auto url = optional_text(*entry, "url");
  if (!url) return fail("the `url` field was not set on the updater response");
  const auto signature = optional_text(*entry, "signature");
  if (!signature) return fail("the `signature` field was not set on the updater response");
  r.url = *url;
  r.signature = *signature;
  return r;
}

core::Json UpdateInfo::to_json() const {
  return core::Json{{"version", version},
                    {"currentVersion", current_version},
                    {"pubDate", pub_date ? core::Json(*pub_date) : core::Json(nullptr)},
                    {"notes", notes ? core::Json(*notes) : core::Json(nullptr)}};
}

}  // namespace pallex::desktop
