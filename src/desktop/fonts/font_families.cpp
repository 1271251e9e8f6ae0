/*
 * Folds the family names of the installed faces into one sorted list without case duplicates and
 * writes it as JSON. A scan takes the faces from the platform layer and merges them by lower-case
 * key.
 */
#include "desktop/fonts/font_families.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <unordered_map>

namespace pallex::desktop {

core::Json FontFamilyInfo::to_json() const {
  core::Json j = core::Json::object();
  j["name"] = name;
  j["cssName"] = css_name;
  j["monospaced"] = monospaced;
  return j;
}

std::string unicode_lower(const std::string& utf8) {
  std::string out;
  // The root locale keeps keys the same for every user; Turkish rules would turn "I" into a
  // dotless i.
  icu::UnicodeString::fromUTF8(utf8).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::vector<FontFamilyInfo> fold_font_families(const std::vector<platform::FontFace>& faces) {
  struct Entry {
    std::string key;
    FontFamilyInfo info;
  };
  std::vector<Entry> entries;
  // Holds positions, not pointers, because `entries` moves its elements when it grows.
  std::unordered_map<std::string, std::size_t> by_key;
  for (const auto& face : faces) {
    if (face.families.empty()) continue;
    for (const auto& name : face.families) {
      std::string key = unicode_lower(name);
      if (auto it = by_key.find(key); it != by_key.end()) {
        // A regular "Foo" followed by a monospaced "FOO" gives one entry, spelled "Foo" and marked
        // monospaced.
        if (face.monospaced) entries[it->second].info.monospaced = true;
        continue;
      }
      // The key is copied here before the next line moves it; the size is the index that entry
      // will get.
      by_key.emplace(key, entries.size());
      entries.push_back({std::move(key), {name, face.families.front(), face.monospaced}});
    }
  }
  // Keys are unique, so the order is total; std::string compares bytes as unsigned.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::vector<FontFamilyInfo> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.info));
  return out;
}

std::vector<FontFamilyInfo> scan_font_families() { return fold_font_families(platform::load_installed_font_faces()); }

core::Json font_families_to_json(const std::vector<FontFamilyInfo>& families) {
  core::Json list = core::Json::array();
  for (const auto& f : families) list.push_back(f.to_json());
  return core::Json{{"families", std::move(list)}};
}

}  // namespace pallex::desktop
