#pragma once
// Catching up with a newly written settings document: hosts the document no
// longer lists are put to rest (unlisted, no demands), hosts it lists anew get
// an entry, changed profiles replace the old ones, and forwards started for a
// stored tunnel rule that is gone (or now describes another forward) are
// dropped. Starting forwards for new rules is the page's business.

#include "core/json.hpp"

namespace pallex::ssh {

// Runs after the settings document was replaced; nothing happens before the
// page has initialised the connections. Never fails: a host that cannot be
// registered is left out.
void resync_hosts_with_settings(const core::Json& doc);

}  // namespace pallex::ssh
