#pragma once
// The installed font faces: every face's family names and whether it is
// monospaced, as the system's font database (fontconfig) knows them.

#include <string>
#include <vector>

namespace pallex::platform {

struct FontFace {
  // The family names the face declares, its English name first.
  std::vector<std::string> families;
  // Fixed-pitch (also dual-width CJK and character-cell faces).
  bool monospaced = false;
};

// Loads a fresh database of the fonts installed system-wide and for the user
// (fontconfig's configuration; $FONTCONFIG_FILE points it elsewhere) and lists
// its faces ordered by file and face index. Unreadable fonts are left out;
// without any font the list is empty. Blocking: scanning may read font files.
std::vector<FontFace> load_installed_font_faces();

}  // namespace pallex::platform
