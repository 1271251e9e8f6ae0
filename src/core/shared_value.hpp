#pragma once
// An optional value kept out of line and shared by the copies of the record
// that holds it: for a large member that most records leave empty and that
// is replaced whole, never changed in place. Empty, it costs one pointer's
// pair; a copy shares the value. Compares by value, as std::optional does.

#include <memory>
#include <optional>
#include <utility>

namespace pallex::core {

template <class T>
class SharedValue {
 public:
  SharedValue() = default;
  SharedValue(std::nullopt_t) {}
  SharedValue(T value) : value_(std::make_shared<const T>(std::move(value))) {}
  SharedValue(std::optional<T> value) {
    if (value) value_ = std::make_shared<const T>(std::move(*value));
  }

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_.get(); }

  friend bool operator==(const SharedValue& a, const SharedValue& b) {
    if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
    return a.value_ == b.value_ || *a.value_ == *b.value_;
  }

 private:
  std::shared_ptr<const T> value_;
};

}  // namespace pallex::core
