#include "core/entry_path.hpp"

namespace pallex::core {

std::string entry_path(std::string_view path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/')
      path.remove_suffix(1);
    else if (path.size() > 1 && path.ends_with("/."))
      path.remove_suffix(1);  // the '/' before it goes in the next round
    else
      break;
  }
  return std::string(path);
}

}  // namespace pallex::core
