#pragma once
#include "core/app_error.hpp"

#include <string>

namespace pallex::ssh {

// The text of a lower failure to quote after our own words: the detail of a
// plain message (error.fallback), else "code: detail".
inline std::string failure_text(const core::AppError& e) {
  return e.code == core::AppErrorCode::ErrorFallback && e.detail ? *e.detail : core::fmt_app_error(e);
}

}  // namespace pallex::ssh
