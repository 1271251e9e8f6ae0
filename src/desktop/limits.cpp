/*
 * Holds the one changeable timing record that all callers share.
 */
#include "desktop/limits.hpp"

namespace pallex::desktop {

DesktopTiming& desktop_timing() {
  static DesktopTiming timing;
  return timing;
}

}  // namespace pallex::desktop
