// Font families: the folding rules on made-up faces, and the real listing on a
// private fontconfig configuration that holds only the fonts a test copies in.
#include "desktop/fonts/font_families.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace pallex::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using platform::FontFace;

TEST(FontFamilies, FoldsNamesByUnicodeLowerCaseAndSorts) {
  const std::vector<FontFace> faces = {
      {{"consolas"}, true},
      {{"Arial"}, false},
      {{"ARIAL", "Arial Local"}, true},  // same family: its mono flag counts, its spelling does not
      {{"Bahnschrift"}, false},
      {{}, true},                         // no names: nothing
      {{"ÉCOLE", "Zed"}, false},
      {{"école"}, false},                 // lower case beyond ASCII
  };
  std::vector<std::tuple<std::string, std::string, bool>> got;
  for (const auto& f : fold_font_families(faces)) got.emplace_back(f.name, f.css_name, f.monospaced);
  const std::vector<std::tuple<std::string, std::string, bool>> want = {
      {"Arial", "Arial", true},           {"Arial Local", "ARIAL", true}, {"Bahnschrift", "Bahnschrift", false},
      {"consolas", "consolas", true},     {"Zed", "ÉCOLE", false},        {"ÉCOLE", "ÉCOLE", false},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(fold_font_families({}).empty());
}

class InstalledFontsTest : public ::testing::Test {
 protected:
  // A fontconfig configuration that knows only the fonts copied into its folder.
  void use_fonts(const std::vector<fs::path>& files) {
    const auto fonts = host_.home() / "fonts";
    fs::create_directories(fonts);
    for (const auto& f : files) fs::copy_file(f, fonts / f.filename());
    const auto conf = host_.home() / "fonts.conf";
    std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig><dir>"
                        << fonts.string() << "</dir><cachedir>" << (host_.home() / "fc-cache").string()
                        << "</cachedir></fontconfig>\n";
    ::setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("FONTCONFIG_FILE"); }
  testing::TestHost host_;
};

TEST_F(InstalledFontsTest, ListsEveryDeclaredNameWithCssNameAndPitch) {
  const fs::path dejavu = "/usr/share/fonts/truetype/dejavu";
  use_fonts({dejavu / "DejaVuSans.ttf", dejavu / "DejaVuSansMono.ttf", dejavu / "DejaVuSansMono-Bold.ttf",
             "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"});
  const Json families = host_.ok("font_list_families")["families"];
  std::map<std::string, Json> by_name;
  std::vector<std::string> order;
  for (const auto& f : families) {
    by_name[f["name"]] = f;
    order.push_back(f["name"]);
  }
  EXPECT_EQ(by_name["DejaVu Sans Mono"], Json::parse(R"({"name":"DejaVu Sans Mono","cssName":"DejaVu Sans Mono","monospaced":true})"));
  EXPECT_EQ(by_name["DejaVu Sans"]["monospaced"], false);
  for (const char* chinese : {"文泉驛微米黑", "文泉驿微米黑"}) {
    ASSERT_TRUE(by_name.count(chinese)) << chinese;
    EXPECT_EQ(by_name[chinese]["cssName"], "WenQuanYi Micro Hei");
  }
  EXPECT_EQ(by_name["WenQuanYi Micro Hei"]["cssName"], "WenQuanYi Micro Hei");
  // Latin names sort before the Chinese ones (code-point order), each name once.
  EXPECT_EQ(order.front(), "DejaVu Sans");
  EXPECT_EQ(order.size(), by_name.size());
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(InstalledFontsTest, NoFontsGiveAnEmptyList) {
  use_fonts({});
  EXPECT_EQ(host_.ok("font_list_families"), Json::parse(R"({"families":[]})"));
}

}  // namespace
}  // namespace pallex::desktop
