#pragma once
// Strict reading of the records the page sends (host profiles, pane and
// ForwardSpecs). A record is a JSON object whose keys name its members, or a
// JSON array holding its members in declaration order. Unknown keys are
// skipped; a missing required member, a member of the wrong type, a negative,
// fractional or too large number where an unsigned one belongs, and an array
// that is too long or too short all fail with a message naming the problem.

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::ssh {

// A record reader's failure: a message such as "missing field `port`".
struct ReadError {
  std::string message;
  bool operator==(const ReadError&) const = default;
};

template <class T>
using ReadResult = core::Result<T, ReadError>;

// "invalid type: integer `5`, expected a string".
ReadError invalid_type(const core::Json& value, std::string_view expected);

// Member value readers.
ReadResult<std::string> read_text(const core::Json& value);  // null is refused
ReadResult<bool> read_bool(const core::Json& value);
ReadResult<std::uint64_t> read_unsigned(const core::Json& value, std::uint64_t max, std::string_view type_name);
ReadResult<std::vector<std::string>> read_text_list(const core::Json& value);
ReadResult<std::map<std::string, std::string>> read_text_map(const core::Json& value);

template <class U>
ReadResult<U> read_uint(const core::Json& value) {
  constexpr std::string_view name = sizeof(U) == 2 ? "u16" : sizeof(U) == 4 ? "u32" : "u64";
  auto n = read_unsigned(value, std::numeric_limits<U>::max(), name);
  if (!n) return std::move(n).error();
  return static_cast<U>(*n);
}

// The members of one record in either form. Fields are read one by one; the
// first failure sticks and later reads do nothing.
class RecordReader {
 public:
  // `record` names the record in messages ("HostProfile"); `keys` are the
  // member keys in declaration order; `required` tells which have no default.
  RecordReader(const core::Json& value, std::string_view record, std::span<const std::string_view> keys,
               std::span<const bool> required);

  // Reads member `index` into `out` with `read`; an absent optional member
  // leaves `out` at its default.
  template <class T, class Read>
  void field(std::size_t index, T& out, Read read) {
    if (error_) return;
    const core::Json* v = slots_[index];
    if (!v) return;  // absence was judged when the members were gathered
    auto got = read(*v);
    if (!got) {
      error_ = std::move(got).error();
      return;
    }
    out = std::move(*got);
  }

  bool failed() const { return error_.has_value(); }
  const ReadError& error() const { return *error_; }

 private:
  std::vector<const core::Json*> slots_;
  std::optional<ReadError> error_;
};

}  // namespace pallex::ssh
