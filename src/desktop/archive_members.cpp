/*
 * Lists the members of an archive and finds the first one that would be unpacked outside the
 * destination. parse_tar_listing reads the text a tar listing prints, and read_zip_members reads
 * the central directory through a caller's read function; both yield ArchiveMember records.
 * find_unsafe_member then judges those records by name, kind and link target alone, without
 * touching the file system. Paths are compared as lists of components, so different spellings of
 * one path count as the same.
 */
#include "desktop/archive_members.hpp"

#include "desktop/limits.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace pallex::desktop {
namespace {

// Splits at '/' and '\' (unzip reads a backslash as a separator in some archives).
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the end so that the last component is stored too. Empty components are
  // dropped: "a//b\c/" gives "a", "b", "c".
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool is_absolute(std::string_view p) { return p.starts_with('/') || p.starts_with('\\'); }

bool has_dot_dot(std::string_view p) {
  const auto parts = components(p);
  // Compares whole components, so "a/../b" matches and "a..b" does not.
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// The components of a member path without "." ones.
std::vector<std::string_view> member_parts(std::string_view path) {
  std::vector<std::string_view> out;
  for (auto p : components(path))
    if (p != ".") out.push_back(p);
  return out;
}

std::string joined(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// Whether a folder above the end of `path` is a link the archive itself makes.
bool passes_through_link(std::string_view path, const std::set<std::string>& links) {
  const auto parts = member_parts(path);
  // Stops before the full path, because a member may itself be a link. For "a/b/c" the folders "a"
  // and "a/b" are looked up.
  for (std::size_t k = 1; k < parts.size(); ++k)
    if (links.count(joined(parts, k))) return true;
  return false;
}

// Why a link at `name` to `target` leads out of the destination, or nothing.
// Its target is read from the folder that holds it; stepping back out of a
// link the archive makes could lead anywhere, so that is refused too.
const char* link_escape(std::string_view name, std::string_view target, const std::set<std::string>& links) {
  // `at` is the folder reached so far, counted from the destination. For a link "d/l" it starts as
  // "d": the target "../x" steps up to the destination and ends at "x", while "../../x" finds `at`
  // empty at the second step and is refused.
  auto at = member_parts(name);
  if (!at.empty()) at.pop_back();  // the link itself
  for (auto p : member_parts(target)) {
    if (p != "..") {
      at.push_back(p);
      continue;
    }
    if (at.empty()) return "link out of the destination";
    // With a link "a" in the archive, the target "a/../x" is refused here: ".." is resolved from
    // wherever "a" points, not from the folder that holds it.
    if (links.count(joined(at, at.size()))) return "link out of another link";
    at.pop_back();
  }
  return nullptr;
}

// Reads a C-quoted string ("..." with backslash escapes) at `pos`; advances past it.
std::optional<std::string> read_c_string(std::string_view line, std::size_t& pos) {
  // Gives nothing when no quote stands at `pos` or the closing one is missing. On success `pos` is
  // just behind the closing quote, which the caller relies on to read what follows the name.
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  std::string out;
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++pos >= line.size()) return std::nullopt;
    c = line[pos];
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      default:
        if (c >= '0' && c <= '7') {
          int v = 0;
          // Takes up to three octal digits: "\303" gives 3*64 + 0*8 + 3 = 195, one byte of a name
          // that need not be ASCII.
          for (int k = 0; k < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7'; ++k, ++pos)
            v = v * 8 + (line[pos] - '0');
          // The digit loop stopped behind the last digit and the outer loop advances once more, so
          // without this step the next character would be lost.
          --pos;
          out += static_cast<char>(v);
        } else {
          out += c;  // \\, \", \?
        }
    }
  }
  return std::nullopt;
}

// ---- zip central directory ----

constexpr std::uint32_t kEndOfCentralDir = 0x06054b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kZip64End = 0x06064b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
// The end record has 22 fixed bytes and then a comment whose length is a 16-bit field, so its
// start lies at most this far from the end of the file.
constexpr std::size_t kMaxCommentScan = 65535 + 22;
// The file type bits of a Unix mode as zip keeps it (high half of the external
// attributes). unzip makes a link of a member whose mode says so for several
// host systems besides Unix, so the mode alone decides, whatever the host.
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixSymlink = 0120000;

// Reads `bytes` bytes as a little-endian number, lowest byte first: 50 4b 05 06 gives 0x06054b50.
// The caller makes sure that many bytes are there.
std::uint64_t le(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::optional<std::string> inflate_raw(const std::string& compressed, std::size_t expected) {
  // The size comes from the archive, so it is bounded before the buffer is allocated.
  if (expected > kZipMaxLinkTargetBytes) return std::nullopt;
  std::string out(expected, '\0');
  z_stream z{};
  // Negative window bits select a raw deflate stream, which is how zip stores its data, without
  // the zlib header and checksum.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  // The stream must end and fill the buffer exactly; a shorter result would leave zero bytes at
  // the end of the target.
  if (rc != Z_STREAM_END || z.total_out != expected) return std::nullopt;
  return out;
}

}  // namespace

std::optional<UnsafeMember> find_unsafe_member(const std::vector<ArchiveMember>& members) {
  // All links are collected before any member is judged, so a link counts even when it is listed
  // after a member that passes through it. Names are stored normalised: "./a//b" is kept as "a/b",
  // the form the lookups build.
  std::set<std::string> links;
  for (const auto& m : members)
    if (m.kind == ArchiveMember::Kind::Symlink) links.insert(joined(member_parts(m.name), member_parts(m.name).size()));
  auto unsafe = [](const ArchiveMember& m, const char* reason) { return UnsafeMember{m.name, reason}; };
  for (const auto& m : members) {
    if (is_absolute(m.name)) return unsafe(m, "absolute name");
    if (has_dot_dot(m.name)) return unsafe(m, "name with ..");
    if (passes_through_link(m.name, links)) return unsafe(m, "path through a link in the archive");
    if (m.kind == ArchiveMember::Kind::Symlink) {
      if (is_absolute(m.link_target)) return unsafe(m, "link to an absolute path");
      if (auto why = link_escape(m.name, m.link_target, links)) return unsafe(m, why);
    } else if (m.kind == ArchiveMember::Kind::HardLink) {
      // Unlike a symbolic link's target, a hard link's is taken as a member path from the top of
      // the archive, not from the link's own folder, so it meets the same three tests as a name.
      if (is_absolute(m.link_target) || has_dot_dot(m.link_target) || passes_through_link(m.link_target, links))
        return unsafe(m, "hard link out of the destination");
    }
  }
  return std::nullopt;
}

std::vector<ArchiveMember> parse_tar_listing(std::string_view listing) {
  std::vector<ArchiveMember> out;
  while (!listing.empty()) {
    const auto eol = listing.find('\n');
    const std::string_view line = listing.substr(0, eol);
    listing.remove_prefix(eol == std::string_view::npos ? listing.size() : eol + 1);
    // With numeric owners nothing before the name holds a quote.
    std::size_t pos = line.find('"');
    if (pos == std::string_view::npos || line.empty()) continue;
    auto name = read_c_string(line, pos);
    if (!name) continue;
    ArchiveMember m;
    m.name = std::move(*name);
    const std::string_view rest = line.substr(pos);
    std::size_t target_at = std::string_view::npos;
    // The first character of the line is the member's type. `rest` begins right behind the name's
    // closing quote, so skipping the 4 characters of " -> " or the 9 of " link to " lands on the
    // opening quote of the target.
    if (line[0] == 'l' && rest.starts_with(" -> ")) {
      m.kind = ArchiveMember::Kind::Symlink;
      target_at = pos + 4;
    } else if (line[0] == 'h' && rest.starts_with(" link to ")) {
      m.kind = ArchiveMember::Kind::HardLink;
      target_at = pos + 9;
    }
    if (target_at != std::string_view::npos) {
      if (auto target = read_c_string(line, target_at)) m.link_target = std::move(*target);
    }
    out.push_back(std::move(m));
  }
  return out;
}

core::Result<std::vector<ArchiveMember>> read_zip_members(const ReadAt& read_at, std::uint64_t size) {
  // A file that is too small, cannot be read at its end or has no end record gets this one shared
  // error; a damaged directory gets texts of its own.
  const auto no_directory = [] { return core::fail(std::string(kNoCentralDirectory)); };
  if (size < 22) return no_directory();

  const std::size_t scan = static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxCommentScan));
  std::vector<unsigned char> tail(scan);
  if (!read_at(size - scan, tail.data(), scan)) return no_directory();
  std::optional<std::size_t> eocd;
  // Searches backwards, so the match nearest the end of the file wins. The first position tried is
  // scan - 22, which keeps the whole fixed record inside `tail` for the reads below.
  for (std::size_t i = scan - 22 + 1; i-- > 0;)
    if (le(&tail[i], 4) == kEndOfCentralDir) {
      eocd = i;
      break;
    }
  if (!eocd) return no_directory();
  const unsigned char* e = &tail[*eocd];
  std::uint64_t count = le(e + 10, 2);
  std::uint64_t cd_size = le(e + 12, 4);
  std::uint64_t cd_offset = le(e + 16, 4);
  // A field filled with ones says that the real value is in the zip64 end record. Its locator
  // takes the 20 bytes right before the ordinary end record and holds that record's offset at byte
  // 8.
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    const std::uint64_t eocd_at = size - scan + *eocd;
    unsigned char loc[20];
    if (eocd_at < 20 || !read_at(eocd_at - 20, loc, 20) || le(loc, 4) != kZip64Locator)
      return core::fail("bad zip64 end record");
    unsigned char end64[56];
    if (!read_at(le(loc + 8, 8), end64, 56) || le(end64, 4) != kZip64End) return core::fail("bad zip64 end record");
    count = le(end64 + 32, 8);
    cd_size = le(end64 + 40, 8);
    cd_offset = le(end64 + 48, 8);
  }
  // Written as a subtraction because cd_offset + cd_size could wrap around in 64 bits; the first
  // test keeps the subtraction from going below zero. With size 150 and offset 100, a directory of
  // 60 bytes is refused since only 50 remain.
  if (cd_offset > size || cd_size > size - cd_offset) return core::fail("central directory out of the file");
  if (cd_size > kMaxZipCentralDirectoryBytes) return core::fail("central directory too large");

  std::vector<unsigned char> cd(static_cast<std::size_t>(cd_size));
  if (!read_at(cd_offset, cd.data(), cd.size())) return core::fail("central directory out of the file");
  std::vector<ArchiveMember> out;
  std::size_t at = 0;
  for (std::uint64_t n = 0; n < count; ++n) {
    // `count` is only a claim of the file, but each round needs 46 bytes of header within the
    // directory, so a huge count ends here instead of running on.
    if (at + 46 > cd.size() || le(&cd[at], 4) != kCentralHeader) return core::fail("bad central directory entry");
    const unsigned char* h = &cd[at];
    const auto method = le(h + 10, 2);
    const auto compressed = le(h + 20, 4);
    const auto uncompressed = le(h + 24, 4);
    const std::size_t name_len = le(h + 28, 2), extra_len = le(h + 30, 2), comment_len = le(h + 32, 2);
    // The mode sits in the upper 16 bits: attributes of 0xA1FF0000 give 0xA1FF, octal 0120777,
    // whose type bits are those of a symbolic link.
    const auto mode = static_cast<std::uint32_t>(le(h + 38, 4) >> 16);
    const auto local_offset = le(h + 42, 4);
    // The three lengths are 16-bit fields, so the sum cannot overflow; it is checked before the
    // name is copied from behind the header.
    if (at + 46 + name_len + extra_len + comment_len > cd.size()) return core::fail("bad central directory entry");
    ArchiveMember m;
    m.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    at += 46 + name_len + extra_len + comment_len;

    if ((mode & kUnixTypeMask) == kUnixSymlink) {
      m.kind = ArchiveMember::Kind::Symlink;
      // Both sizes are checked before the buffers they determine are allocated.
      if (compressed > kZipMaxLinkTargetBytes || uncompressed > kZipMaxLinkTargetBytes) return core::fail("link target too long");
      unsigned char local[30];
      if (!read_at(local_offset, local, 30) || le(local, 4) != kLocalHeader) return core::fail("bad local header");
      // The local header has name and extra lengths of its own, which may differ from the central
      // ones, so the data is located by these. A header at 1000 with a name of 5 and an extra
      // field of 28 puts it at 1063.
      const std::uint64_t data_at = local_offset + 30 + le(local + 26, 2) + le(local + 28, 2);
      std::string data(static_cast<std::size_t>(compressed), '\0');
      if (!read_at(data_at, data.data(), data.size())) return core::fail("link target out of the file");
      // Method 0 is stored data, taken as it is, and 8 is deflate. Any other method fails the
      // whole listing, because a link with an unknown target cannot be judged.
      if (method == 0) {
        m.link_target = std::move(data);
      } else if (method == 8) {
        auto target = inflate_raw(data, static_cast<std::size_t>(uncompressed));
        if (!target) return core::fail("link target cannot be read");
        m.link_target = std::move(*target);
      } else {
        return core::fail("link target stored in an unknown way");
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace pallex::desktop
