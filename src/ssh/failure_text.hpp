#pragma once
#include "core/app_error.hpp"

namespace pallex::ssh {

// The text of a lower failure to quote after our own words.
using core::failure_text;

}  // namespace pallex::ssh
