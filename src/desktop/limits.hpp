#pragma once
// Intervals and time limits of the local desktop services, in one place.

#include <chrono>

namespace pallex::desktop {

// Tests may change these through `desktop_timing()` before they start the work that reads them.
struct DesktopTiming {
  // A file job sends at most one "working" event per interval (its first and
  // last are always sent), so a large delete does not flood the page.
  std::chrono::milliseconds progress_interval{80};
  // A running archive tool is checked for a stop request this often.
  std::chrono::milliseconds archive_cancel_poll{50};
};

DesktopTiming& desktop_timing();

}  // namespace pallex::desktop
