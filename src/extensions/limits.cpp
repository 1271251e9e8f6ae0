/*
 * Holds the one set of time limits, built on first use and shared by all callers.
 */
#include "extensions/limits.hpp"

namespace pallex::extensions {

ExtensionsTiming& extensions_timing() {
  static ExtensionsTiming timing;
  return timing;
}

}  // namespace pallex::extensions
