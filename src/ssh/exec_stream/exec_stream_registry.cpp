#include "ssh/exec_stream/exec_stream_registry.hpp"

namespace pallex::ssh {

void ExecStreamRegistry::insert(const std::string& id, ExecStreamHandlePtr handle) {
  std::lock_guard lock(mutex_);
  streams_[id] = std::move(handle);
}

ExecStreamHandlePtr ExecStreamRegistry::lookup(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

ExecStreamHandlePtr ExecStreamRegistry::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  auto out = std::move(it->second);
  streams_.erase(it);
  return out;
}

void ExecStreamRegistry::remove_if_same(const std::string& id, const ExecStreamHandlePtr& handle) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second == handle) streams_.erase(it);
}

ExecStreamRegistry& exec_stream_registry() {
  static ExecStreamRegistry registry;
  return registry;
}

}  // namespace pallex::ssh
