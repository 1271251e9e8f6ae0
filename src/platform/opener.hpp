#pragma once
// Hands addresses and files to the desktop: the default browser for web
// addresses, the file manager for revealing a file.

#include "core/result.hpp"

#include <string>

namespace pallex::platform {

// Parses `url`; only http and https are opened ("only HTTP and HTTPS URLs are
// supported"); text that is no URL fails with the parser's message.
core::Result<void> open_external_url(const std::string& url);

// Whether `url` is an absolute http(s) URL that open_external_url would open.
core::Result<void> check_external_url(const std::string& url);

// Shows the folder holding `path` with the item selected. Fails with
// "reveal_item_in_dir failed: <reason>" for an empty or missing path.
core::Result<void> reveal_in_file_manager(const std::string& path);

// Opens a file with the program the desktop associates with it (a folder in
// the file manager); does not wait for that program. Fails with the reason
// alone for a path that does not exist or that nothing opens.
core::Result<void> open_path_with_default_app(const std::string& path);

}  // namespace pallex::platform
