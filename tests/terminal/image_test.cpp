// Terminal images: the PNG checks and the copy and save commands.

#include "platform/clipboard.hpp"
#include "support/png_fixture.hpp"
#include "support/test_host.hpp"
#include "terminal/terminal_image.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace pallex {
namespace {

using core::Json;
using core::Reply;
using Bytes = std::vector<std::uint8_t>;
using testing::make_png;


// Signature and an IHDR chunk start declaring the given size, padded to `total` bytes.
Bytes header_only(std::uint32_t width, std::uint32_t height, std::size_t total = 33) {
  // Sixteen bytes: the 8-byte signature, the chunk length 13 as a big-endian number, and the chunk
  // type. Width and height follow, most significant byte first, so 4097 is stored as 0, 0, 16, 1.
  Bytes b{137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (auto v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  // The size fields end at byte 24, and max() keeps a smaller total from cutting them. The default
  // of 33 covers a whole IHDR chunk, whose remaining fields and checksum stay zero.
  b.resize(std::max(total, b.size()), 0);
  return b;
}

// A success gets a text of its own, so an image that decodes by mistake shows up as a readable
// mismatch. An error without a detail gives an empty string.
std::string failure_text(const core::Result<terminal::DecodedImage>& r) {
  return r ? std::string("(decoded)") : r.error().detail.value_or("");
}

// Each bad input departs from an acceptable header in one respect, so the expected message can be
// traced to a single check.
TEST(ValidatePng, RefusesBeforeDecodingInOrder) {
  const std::string invalid = "Invalid image", dims = "Image dimensions exceed the limit";
  Bytes jpeg = header_only(10, 10);
  jpeg[0] = 0xFF, jpeg[1] = 0xD8, jpeg[2] = 0xFF;
  Bytes long_first_chunk = header_only(10, 10);
  // Byte 11 is the lowest byte of the chunk length, which turns 13 into 14.
  long_first_chunk[11] = 14;
  Bytes other_first_chunk = header_only(10, 10);
  std::memcpy(&other_first_chunk[12], "IDAT", 4);
  Bytes short_one = header_only(10, 10);
  // One byte short of the 24 at which the height field ends.
  short_one.resize(23);
  Bytes oversized = make_png(2, 2);
  // 32 MiB is 33554432 bytes, so this is one too many. The bytes start with a complete PNG, which
  // leaves the length as the only fault.
  oversized.resize(33554433, 0);
  // In the last case, multiplying the two sides in 32 bits would wrap around to 1 and look like a
  // tiny image.
  struct Case {
    const char* what;
    Bytes png;
    std::string error;
  } cases[] = {
      {"23 bytes", short_one, invalid},
      {"over 32 MiB", oversized, invalid},
      {"JPEG signature", jpeg, invalid},
      {"first chunk of 14 bytes", long_first_chunk, invalid},
      {"first chunk not IHDR", other_first_chunk, invalid},
      {"zero width", header_only(0, 10), "Invalid image: width or height is 0"},
      {"zero height", header_only(10, 0), "Invalid image: width or height is 0"},
      {"4097 x 4096", header_only(4097, 4096), dims},
      {"4294967295 x 4294967295", header_only(0xFFFFFFFF, 0xFFFFFFFF), dims},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_text(terminal::validate_png(c.png)), c.error) << c.what;

  // Inside every limit, the decoder decides (and names its own reason).
  for (const auto& [what, png] : {std::pair<const char*, Bytes>{"exactly 24 bytes", header_only(4, 4, 24)},
                                  {"4096 x 4096 header, no data", header_only(4096, 4096)}}) {
    // The decoder's wording is left open: the text must only differ from the messages of the
    // checks before it and not be empty.
    const auto text = failure_text(terminal::validate_png(png));
    EXPECT_NE(text, invalid) << what;
    EXPECT_NE(text, dims) << what;
    EXPECT_NE(text, "(decoded)") << what;
    EXPECT_FALSE(text.empty()) << what;
  }
}

TEST(ValidatePng, DecodesToRgba) {
  auto decoded = terminal::validate_png(make_png(3, 2));
  ASSERT_TRUE(decoded) << failure_text(decoded);
  EXPECT_EQ(decoded->width, 3u);
  EXPECT_EQ(decoded->height, 2u);
  // 3 x 2 pixels of 4 bytes each. Index 5 is the last pixel (row 1, column 2), so its red is at
  // offset 20 and its blue at 22.
  ASSERT_EQ(decoded->rgba.size(), 24u);
  EXPECT_EQ(decoded->rgba[4 * 5 + 0], 5);
  EXPECT_EQ(decoded->rgba[4 * 5 + 2], 15);

  // Byte 30 lies in the stored checksum of the IHDR chunk, bytes 29 to 32. The declared size still
  // reads 3 x 2, so the size checks pass and the decoder has to notice the damage.
  Bytes corrupt = make_png(3, 2);
  corrupt[30] ^= 0xFF;  // inside IHDR: its checksum no longer matches
  EXPECT_FALSE(terminal::validate_png(corrupt));
}

// An error reply without a detail yields an empty string, which is what the callers' checks for a
// non-empty text catch.
std::string error_detail(const Reply& r) {
  EXPECT_EQ(r.kind, Reply::Kind::Error) << r.value.dump();
  return r.value.value("detail", "");
}

// A file that cannot be opened reads as empty, so a missing file shows up as a failed comparison.
Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The first save creates the file that the refused one must leave untouched, so the order matters.
// The search for leftovers comes last to cover the success and all the failures at once.
TEST(SaveTerminalImage, WritesTheBytesAsReceivedOrNothing) {
  testing::TestHost host;
  const auto png = make_png(5, 4);
  const auto target = host.home() / "shot.png";
  EXPECT_EQ(host.ok("save_terminal_image", {{"path", target.string()}, {"png", png}}), nullptr);
  EXPECT_EQ(read_file(target), png);

  // A refused image leaves the existing file as it was.
  EXPECT_EQ(error_detail(host.invoke("save_terminal_image", {{"path", target.string()}, {"png", header_only(0, 1)}})),
            "Invalid image: width or height is 0");
  EXPECT_EQ(read_file(target), png);

  const auto missing_folder = host.home() / "no-such-folder" / "shot.png";
  EXPECT_FALSE(error_detail(host.invoke("save_terminal_image", {{"path", missing_folder.string()}, {"png", png}})).empty());
  EXPECT_FALSE(std::filesystem::exists(missing_folder.parent_path())) << "folders are not created";

  // Here the target is an existing folder: the save must fail and the folder must survive.
  EXPECT_FALSE(error_detail(host.invoke("save_terminal_image", {{"path", host.home().path().string()}, {"png", png}})).empty());
  EXPECT_TRUE(std::filesystem::is_directory(host.home().path()));
  std::size_t leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(host.home().path()))
    if (e.path().filename().string().find(".tmp") != std::string::npos) ++leftovers;
  EXPECT_EQ(leftovers, 0u) << "no temporary file is left behind";
}

// An existing target is replaced in place of a regular file only: its mode
// stays, and through a link the file it names is written and the link stays.
TEST(SaveTerminalImage, KeepsTheModeAndWritesThroughALink) {
  testing::TestHost host;
  const auto png = make_png(3, 3);
  const auto private_file = host.home() / "private.png";
  std::ofstream(private_file) << "old";
  std::filesystem::permissions(private_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(host.ok("save_terminal_image", {{"path", private_file.string()}, {"png", png}}), nullptr);
  EXPECT_EQ(read_file(private_file), png);
  EXPECT_EQ(std::filesystem::status(private_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const auto link = host.home() / "link.png";
  std::filesystem::create_symlink(private_file, link);
  // Different dimensions from the first image, so a save that wrote nothing would be noticed.
  const auto other = make_png(2, 5);
  EXPECT_EQ(host.ok("save_terminal_image", {{"path", link.string()}, {"png", other}}), nullptr);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(private_file), other);

  const auto dangling = host.home() / "dangling.png";
  std::filesystem::create_symlink(host.home() / "nowhere.png", dangling);
  // A link whose target is missing is refused; the save does not create the file it names.
  EXPECT_EQ(error_detail(host.invoke("save_terminal_image", {{"path", dangling.string()}, {"png", png}})),
            "cannot save the image to " + dangling.string() + ": a link to nothing");
  EXPECT_FALSE(std::filesystem::exists(host.home() / "nowhere.png"));
}

TEST(TerminalImageArguments, ReadByteListsAndBinaryValues) {
  testing::TestHost host;
  const auto target = (host.home() / "a.png").string();
  // The wrong shapes are a base64 string, a value above 255, a negative one and a fraction. They
  // fail as ArgError, before any image check; bad image content is an Error with a detail.
  for (const Json& bad : {Json("iVBORw0KGgo="), Json::array({137, 300}), Json::array({137, -1}), Json::array({137, 1.5})}) {
    auto r = host.invoke("save_terminal_image", {{"path", target}, {"png", bad}});
    EXPECT_EQ(r.kind, Reply::Kind::ArgError) << bad.dump();
    // rfind with position 0 tests for a prefix, so the explanation after the colon is free to
    // change.
    EXPECT_EQ(r.value.get<std::string>().rfind("invalid args `png` for command `save_terminal_image`: ", 0), 0u)
        << r.value.dump();
  }
  // Here the path is missing, which is an argument error too.
  EXPECT_EQ(host.invoke("save_terminal_image", {{"png", Json::array()}}).kind, Reply::Kind::ArgError);

  // A binary value (what a byte-aware reader of the page's JSON makes) works the same.
  const auto png = make_png(2, 2);
  EXPECT_EQ(host.ok("save_terminal_image", {{"path", target}, {"png", Json::binary(png)}}), nullptr);
  EXPECT_EQ(read_file(target), png);
  // The type is right this time, so the oversized value gets past argument reading and is refused
  // by the image check.
  Bytes too_long(33554433, 0);
  EXPECT_EQ(error_detail(host.invoke("save_terminal_image", {{"path", target}, {"png", Json::binary(too_long)}})),
            "Invalid image");
}

// A clipboard in memory: text calls succeed without effect, and each PNG handed over is kept in
// order for the test to inspect.
class RecordingClipboard : public platform::ClipboardBackend {
 public:
  core::Result<void> write_text(const std::string&) override { return {}; }
  core::Result<std::string> read_text() override { return std::string(); }
  core::Result<void> write_png(const std::vector<std::uint8_t>& png) override {
    images.push_back(png);
    return {};
  }
  std::vector<Bytes> images;
};

TEST(CopyTerminalImage, ChecksThenHandsTheImageToTheClipboard) {
  testing::TestHost host;
  const auto png = make_png(3, 3);
  // A valid image gets as far as the clipboard, so this message depends on no backend being set
  // when the test starts.
  EXPECT_EQ(error_detail(host.invoke("copy_terminal_image", {{"png", png}})), "clipboard unavailable");

  auto clipboard = std::make_shared<RecordingClipboard>();
  platform::set_clipboard_backend(clipboard);
  // Twenty bytes end inside the size fields, so the check fails and nothing may reach the
  // clipboard.
  EXPECT_EQ(error_detail(host.invoke("copy_terminal_image", {{"png", Bytes(png.begin(), png.begin() + 20)}})),
            "Invalid image");
  EXPECT_TRUE(clipboard->images.empty());
  EXPECT_EQ(host.ok("copy_terminal_image", {{"png", png}}), nullptr);
  // Taken out before the assertion, which could end the test early and leave this backend to later
  // tests. The local shared_ptr keeps the recorded images readable.
  platform::set_clipboard_backend(nullptr);
  ASSERT_EQ(clipboard->images.size(), 1u);
  EXPECT_EQ(clipboard->images[0], png);
}

}  // namespace
}  // namespace pallex
