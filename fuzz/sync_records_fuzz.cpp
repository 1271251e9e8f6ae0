// Feeds arbitrary text to the readers of sync's records: the first byte picks
// the rules' journal (a document that reads must write back and read again
// to the same bytes) or a remote watch agent's reply line.

#include "sync/rules/journal.hpp"
#include "sync/watch/watch_reply.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace sy = pallex::sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    (void)sy::deserialize_reply(text);
    return 0;
  }
  auto journal = sy::rules::parse_journal(text);
  if (!journal) return 0;
  std::vector<std::shared_ptr<const sy::Record>> records;
  for (auto& r : journal->records) records.push_back(std::make_shared<const sy::Record>(std::move(r)));
  const std::string once = sy::rules::serialize_journal(records, journal->remote_watch_disabled);
  auto again = sy::rules::parse_journal(once);
  if (!again) std::abort();
  records.clear();
  for (auto& r : again->records) records.push_back(std::make_shared<const sy::Record>(std::move(r)));
  if (sy::rules::serialize_journal(records, again->remote_watch_disabled) != once) std::abort();
  return 0;
}
