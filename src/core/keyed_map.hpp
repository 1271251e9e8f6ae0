#pragma once
// A registry: a map behind its own mutex. The lock is held only to find, insert
// or remove an entry and to copy it out (a shared_ptr clone for shared
// entries); callers work on the entry after the lock is released. Never await,
// emit an event or do I/O inside `with_lock`.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pallex::core {

template <class V, class K = std::string>
class KeyedMap {
 public:
  // A copy of the entry under `key`, if any.
  std::optional<V> get(const K& key) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const {
    std::lock_guard lock(mutex_);
    return map_.count(key) != 0;
  }

  // Inserts only when `key` is free; returns whether it did.
  bool try_insert(K key, V value) {
    std::lock_guard lock(mutex_);
    return map_.try_emplace(std::move(key), std::move(value)).second;
  }

  // Inserts or replaces; returns the replaced entry.
  std::optional<V> insert_or_replace(K key, V value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = map_.try_emplace(std::move(key), value);
    if (inserted) return std::nullopt;
    std::optional<V> old = std::move(it->second);
    it->second = std::move(value);
    return old;
  }

  // Removes and returns the entry under `key`.
  std::optional<V> remove(const K& key) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> old = std::move(it->second);
    map_.erase(it);
    return old;
  }

  // Removes the entry under `key` only while `keep_if_false(entry)` says it is the one meant.
  template <class Pred>
  bool remove_if(const K& key, Pred&& matches) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end() || !matches(it->second)) return false;
    map_.erase(it);
    return true;
  }

  std::vector<K> keys() const {
    std::lock_guard lock(mutex_);
    std::vector<K> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.push_back(k);
    return out;
  }

  std::vector<std::pair<K, V>> entries() const {
    std::lock_guard lock(mutex_);
    return {map_.begin(), map_.end()};
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

  // Runs `f(map)` under the lock for a compound check-and-change.
  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(map_);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<K, V> map_;
};

}  // namespace pallex::core
