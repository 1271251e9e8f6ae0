// Build-time generator of the embedded page: reads every file of a built page
// folder, stores each as one brotli stream, and writes a C++ source holding
// the sorted asset table, the SHA-256 digests of every script module and, per
// HTML page, the digests of its inline script elements. The table and both
// digest lists always come from the same folder in the same run.
//
//   pallex-embed-assets <page folder> <output.cpp> <function name>
//
// A missing folder gives an empty table (the program then answers every path
// with "asset not found").

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + p.string());
  return s.str();
}

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

// "'sha256-<base64>'", the hash-source form of a content security policy.
std::string digest_source(std::string_view text) {
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), hash);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, hash, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The text of every script element without a src attribute, in document order.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string tag = low.substr(pos, tag_end - pos);
    const size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    const bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                         tag.find("\nsrc=") != std::string::npos;
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 1;
  }
  return out;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct File {
  std::string key;
  std::string stored;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: pallex-embed-assets <page folder> <output.cpp> <function name>\n";
    return 2;
  }
  const fs::path dir = argv[1];
  const fs::path out_path = argv[2];
  const std::string function = argv[3];
  try {
    std::vector<File> files;
    std::vector<std::string> module_digests;
    std::vector<std::pair<std::string, std::vector<std::string>>> page_digests;
    if (fs::is_directory(dir)) {
      std::vector<fs::path> paths;
      for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) paths.push_back(e.path());
      std::sort(paths.begin(), paths.end());
      for (const auto& p : paths) {
        const std::string key = "/" + fs::relative(p, dir).generic_string();
        const std::string data = read_file(p);
        files.push_back({key, compress(data)});
        const std::string ext = p.extension().string();
        if (ext == ".js" || ext == ".mjs") module_digests.push_back(digest_source(data));
        if (ext == ".html") {
          std::vector<std::string> digests;
          for (const auto& script : inline_scripts(data)) digests.push_back(digest_source(script));
          page_digests.emplace_back(key, std::move(digests));
        }
      }
    } else {
      std::cerr << "pallex-embed-assets: " << dir << " does not exist; embedding an empty page table\n";
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

    std::ostringstream o;
    o << "// Generated by pallex-embed-assets from " << dir.generic_string() << "; do not edit.\n";
    o << "#include \"app/frontend_assets.hpp\"\n\nnamespace {\n";
    for (size_t i = 0; i < files.size(); ++i) {
      o << "const unsigned char data_" << i << "[] = {";
      for (size_t j = 0; j < files[i].stored.size(); ++j) {
        if (j % 24 == 0) o << "\n";
        o << static_cast<unsigned>(static_cast<unsigned char>(files[i].stored[j])) << ",";
      }
      o << "};\n";
    }
    o << "const pallex::app::AssetEntry assets[] = {\n";
    for (size_t i = 0; i < files.size(); ++i)
      o << "  {" << cpp_string(files[i].key) << ", data_" << i << ", sizeof data_" << i << "},\n";
    o << "  {\"\", nullptr, 0}};\n";
    o << "using Kind = pallex::app::CspDigest::Kind;\n";
    o << "const pallex::app::CspDigest module_digests[] = {\n";
    for (const auto& d : module_digests) o << "  {Kind::Script, " << cpp_string(d) << "},\n";
    o << "  {Kind::Script, \"\"}};\n";
    for (size_t i = 0; i < page_digests.size(); ++i) {
      o << "const pallex::app::CspDigest page_" << i << "[] = {\n";
      for (const auto& d : page_digests[i].second) o << "  {Kind::Script, " << cpp_string(d) << "},\n";
      o << "  {Kind::Script, \"\"}};\n";
    }
    o << "const pallex::app::PageDigests pages[] = {\n";
    for (size_t i = 0; i < page_digests.size(); ++i)
      o << "  {" << cpp_string(page_digests[i].first) << ", {page_" << i << ", " << page_digests[i].second.size()
        << "}},\n";
    o << "  {\"\", {}}};\n";
    o << "}  // namespace\n\n";
    o << "namespace pallex::app {\nAssetTable " << function << "();\n}\n";
    o << "pallex::app::AssetTable pallex::app::" << function << "() {\n";
    o << "  return {{assets, " << files.size() << "}, {module_digests, " << module_digests.size() << "}, {pages, "
      << page_digests.size() << "}};\n}\n";

    const fs::path tmp = out_path.string() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << o.str();
      if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, out_path);
  } catch (const std::exception& e) {
    std::cerr << "pallex-embed-assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
