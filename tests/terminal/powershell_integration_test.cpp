// The PowerShell integration file: its exact text and its quoting.

#include "terminal/powershell_integration.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pallex::terminal {
namespace {

TEST(PowerShellQuote, DoublesEveryKindOfSingleQuote) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", "''"},
      {"it's", "'it''s'"},
      {"C:\\Users\\x", "'C:\\Users\\x'"},
      {"$env:PATH `n \"q\"", "'$env:PATH `n \"q\"'"},
      // U+2018, U+2019, U+201A, U+201B end a literal too.
      {"\xE2\x80\x98x\xE2\x80\x99", "'\xE2\x80\x98\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x99'"},
      {"a\xE2\x80\x9A\xE2\x80\x9B", "'a\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},
      // Neighbours of those characters are left alone.
      {"\xE2\x80\x97\xE2\x80\x9C", "'\xE2\x80\x97\xE2\x80\x9C'"},
  };
  for (const auto& c : cases) EXPECT_EQ(powershell_single_quote(c.in), c.out) << c.in;
}

// The file as generated for blacklist mode with restored values and a startup
// script; PALLEX_UPDATE_GOLDEN=1 rewrites the expected file.
TEST(PowerShellIntegration, MatchesTheExpectedFile) {
  EnvironmentSettings env{"blacklist", {"PATH", "TEMP", "API_TOKEN"},
                          {{"TEMP", "it's"}, {"EDITOR", "code \xE2\x80\x99x"}, {"SSH_AUTH_SOCK", "/x"}}};
  const std::string text = build_powershell_integration(env, std::string("Write-Host hi\nSet-Location ~"));
  const std::string path = std::string(PALLEX_GOLDEN_DIR) + "/integration_blacklist.ps1";
  if (std::getenv("PALLEX_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << text;
  std::ifstream in(path, std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(text, expected.str());
}

TEST(PowerShellIntegration, NamesModeWithoutNames) {
  const std::string text = build_powershell_integration({}, std::nullopt);
  EXPECT_TRUE(text.starts_with("\xEF\xBB\xBFRemove-Item -LiteralPath $PSCommandPath -Force -ErrorAction SilentlyContinue\n"
                               "$global:__PallexEnvironmentNames = @()\nif ($ExecutionContext"));
  EXPECT_EQ(text.find("__PallexEnvironmentMode ="), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n\n"));
}

}  // namespace
}  // namespace pallex::terminal
