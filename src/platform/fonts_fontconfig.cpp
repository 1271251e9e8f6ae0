/*
 * Turns fontconfig's font set into plain FontFace values. load_installed_font_faces takes each
 * pattern through face_of into a ListedFace, whose file and index serve as the sort key and are
 * dropped at the end. The strings fontconfig hands out belong to the patterns, so they are copied
 * before the set is freed.
 */
#include "platform/fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <memory>
#include <tuple>

namespace pallex::platform {
namespace {

struct ListedFace {
  std::string file;
  int index = 0;
  FontFace face;
};

// Asks for value 0, 1, 2 and so on until there is no match, so an absent property gives an empty
// list.
std::vector<std::string> strings_of(FcPattern* p, const char* object) {
  std::vector<std::string> out;
  FcChar8* s = nullptr;
  for (int i = 0; FcPatternGetString(p, object, i, &s) == FcResultMatch; ++i)
    out.emplace_back(reinterpret_cast<const char*>(s));
  return out;
}

FontFace face_of(FcPattern* p) {
  FontFace face;
  face.families = strings_of(p, FC_FAMILY);
  // Put the English name first when the languages of the names are known.
  const auto langs = strings_of(p, FC_FAMILYLANG);
  // Names and languages pair up by position; with unequal counts the pairing is unknown and the
  // order stays as it is.
  if (langs.size() == face.families.size()) {
    const auto en = std::find(langs.begin(), langs.end(), "en");
    if (en != langs.end() && en != langs.begin()) {
      const auto at = static_cast<std::size_t>(en - langs.begin());
      // Names A, B, C with languages ja, ko, en give at = 2 and become C, A, B: the others keep
      // their relative order.
      std::rotate(face.families.begin(), face.families.begin() + static_cast<std::ptrdiff_t>(at),
                  face.families.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
  }
  // A face that declares no spacing counts as proportional.
  int spacing = FC_PROPORTIONAL;
  if (FcPatternGetInteger(p, FC_SPACING, 0, &spacing) == FcResultMatch)
    face.monospaced = spacing == FC_MONO || spacing == FC_DUAL || spacing == FC_CHARCELL;
  return face;
}

}  // namespace

std::vector<FontFace> load_installed_font_faces() {
  std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> config(FcInitLoadConfigAndFonts(), &FcConfigDestroy);
  if (!config) return {};
  // An empty pattern sets no condition, so the listing matches every font.
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> all(FcPatternCreate(), &FcPatternDestroy);
  std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> objects(
      FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, FC_SPACING, FC_FILE, FC_INDEX, nullptr), &FcObjectSetDestroy);
  std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> set(FcFontList(config.get(), all.get(), objects.get()),
                                                             &FcFontSetDestroy);
  if (!set) return {};

  std::vector<ListedFace> listed;
  for (int i = 0; i < set->nfont; ++i) {
    FcPattern* p = set->fonts[i];
    ListedFace l;
    FcChar8* file = nullptr;
    if (FcPatternGetString(p, FC_FILE, 0, &file) == FcResultMatch) l.file = reinterpret_cast<const char*>(file);
    // Without an index in the pattern, l.index stays 0.
    FcPatternGetInteger(p, FC_INDEX, 0, &l.index);
    l.face = face_of(p);
    listed.push_back(std::move(l));
  }
  // fontconfig lists in hash order; file and index give every call the same order.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const ListedFace& a, const ListedFace& b) { return std::tie(a.file, a.index) < std::tie(b.file, b.index); });
  std::vector<FontFace> out;
  out.reserve(listed.size());
  for (auto& l : listed) out.push_back(std::move(l.face));
  return out;
}

}  // namespace pallex::platform
