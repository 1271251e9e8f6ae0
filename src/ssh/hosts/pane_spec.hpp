#pragma once
// A terminal pane the page wants on a host.

#include "ssh/hosts/record_reader.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pallex::ssh {

struct PaneSpec {
  std::string id;
  std::string host_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> term_type;  // none: "xterm-256color"
  std::string environment_mode;
  std::vector<std::string> environment_names;
  std::map<std::string, std::string> environment_restore;

  bool operator==(const PaneSpec&) const = default;
};

ReadResult<PaneSpec> read_pane_spec(const core::Json& value);

}  // namespace pallex::ssh
