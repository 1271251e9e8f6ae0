#pragma once
// The entry a path text names as itself. The system resolves "link/",
// "link/." and "link//" to the folder the link points to; a delete must see
// the link instead, so these forms are brought back to "link" before the
// entry is examined (lstat) or removed. Local and remote paths alike: both
// are '/'-separated here.

#include <string>
#include <string_view>

namespace pallex::core {

// `path` without trailing '/' and "/." parts: "a/b/", "a/b/.", "a/b//./" give
// "a/b". "/" and "." stay as they are; ".." parts are left alone (they name
// what they name).
std::string entry_path(std::string_view path);

}  // namespace pallex::core
