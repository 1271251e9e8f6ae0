#pragma once
// The font families the page can choose from: every family name that an
// installed face declares (localized names included), the name to use in CSS,
// and whether any face of that name is monospaced.

#include "core/json.hpp"
#include "platform/fonts.hpp"

#include <string>
#include <vector>

namespace pallex::desktop {

struct FontFamilyInfo {
  std::string name;      // as the first face declaring it writes it
  std::string css_name;  // that face's first (English) family name
  bool monospaced = false;

  core::Json to_json() const;
};

// Names are compared by their Unicode lower-case form; the first face to
// declare a name fixes its spelling and CSS name, any monospaced face makes it
// monospaced. Sorted by the lower-case form, in code-point order.
std::vector<FontFamilyInfo> fold_font_families(const std::vector<platform::FontFace>& faces);

// The families of the fonts installed now (nothing is cached). Blocking.
std::vector<FontFamilyInfo> scan_font_families();

// {"families": [...]}
core::Json font_families_to_json(const std::vector<FontFamilyInfo>& families);

// The full Unicode lower-case mapping of UTF-8 text (not only ASCII).
std::string unicode_lower(const std::string& utf8);

}  // namespace pallex::desktop
