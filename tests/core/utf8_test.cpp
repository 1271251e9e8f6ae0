#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace pallex::core {
namespace {

TEST(PrintableText, EscapesWhatCouldDriveATerminalAndCutsLongTexts) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text, ünïcødé ✓ and <b>markup</b>", 300, "plain text, ünïcødé ✓ and <b>markup</b>"},
      {"\x1b[31mred\a\r\nnext\x7f", 300, "\\x1b[31mred\\x07\\x0d\\x0anext\\x7f"},
      {std::string("nul\0end", 7), 300, "nul\\x00end"},
      // C1 controls (a CSI among them) and bytes that are not UTF-8.
      {"a\xc2\x9b" "2Jb\xc2\xa0", 300, "a\\u009b2Jb\xc2\xa0"},
      {"bad \xff\xc3 \xed\xa0\x80 \xe2\x82", 300, "bad \\xff\\xc3 \\xed\\xa0\\x80 \\xe2\\x82"},
      // Cut before a character or an escape that would pass the limit.
      {"abcdef", 4, "abcd\u2026"},
      {"ab\u00e9cd", 3, "ab\u2026"},
      {"ab\x1b" "c", 4, "ab\u2026"},
      {"abcd", 4, "abcd"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_text(c.in, c.max), c.out) << c.in;
  const std::string huge(100'000, 'x');
  EXPECT_EQ(printable_text(huge), std::string(kServerTextMaxBytes, 'x') + "\u2026");
}

}  // namespace
}  // namespace pallex::core
