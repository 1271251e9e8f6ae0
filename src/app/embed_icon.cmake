# Writes the icon file IN as a C++ byte array into OUT.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include \"app/window_icon.hpp\"\nnamespace {\nconst std::uint8_t icon[] = {${bytes}};\n}\nstd::span<const std::uint8_t> pallex::app::embedded_icon_png() { return icon; }\n")
