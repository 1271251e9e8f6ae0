#pragma once
// Installed plugins made on the spot in the test host's data folder.

#include "support/test_host.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace pallex::testing {

// The detail of a failed reply (the whole reply when it has none).
inline std::string error_text(const core::Reply& r) { return r.value.value("detail", r.value.dump()); }

inline std::filesystem::path plugins_root(const TestHost& host) { return host.data_dir() / "plugins"; }

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// plugins/<id>/plugin.json with {"id": id}.
inline std::filesystem::path install_fake_plugin(const TestHost& host, const std::string& id) {
  const auto dir = plugins_root(host) / id;
  write_text(dir / "plugin.json", "{\"id\":\"" + id + "\"}");
  return dir;
}

}  // namespace pallex::testing
