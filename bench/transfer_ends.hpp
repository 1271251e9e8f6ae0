#pragma once
// The benchmarks that run transfers through the queue wait for their ends
// here: an event sink that keeps the last "transfer://<id>" event that ends a
// run (done, or an error) until it is waited for. The per-file events of
// folder uploads ("transfer://internal-…") are not kept, nor the ends of
// transfers whose starter takes their outcome itself (a sync apply's or
// rule's): nobody here waits for those, and a long benchmark would count them
// as the process's growth.

#include "core/events.hpp"
#include "core/json.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace pallex::bench {

class TransferEnds : public core::EventSink {
 public:
  bool emit(std::string_view name, std::string payload_json) override {
    if (!name.starts_with("transfer://") || name.starts_with("transfer://internal-")) return true;
    auto payload = core::Json::parse(payload_json);
    if (!payload.value("done", false) && !payload.contains("error")) return true;
    const auto entry = sftp::lookup_transfer(name.substr(std::string_view("transfer://").size()));
    if (entry && entry->outcome_taken.load()) return true;
    std::lock_guard lock(mutex_);
    ends_[std::string(name)] = std::move(payload);
    cv_.notify_all();
    return true;
  }
  // The end of transfer `id`, taken out of the sink; the process exits when none comes within 10 minutes.
  core::Json wait(const std::string& id) {
    std::unique_lock lock(mutex_);
    const std::string name = sftp::transfer_event_name(id);
    if (!cv_.wait_for(lock, std::chrono::minutes(10), [&] { return ends_.count(name) != 0; })) {
      std::fprintf(stderr, "no end of transfer %s\n", id.c_str());
      std::exit(1);
    }
    return std::move(ends_.extract(name).mapped());
  }
  // How many ends are kept, not waited for yet.
  std::size_t kept() {
    std::lock_guard lock(mutex_);
    return ends_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, core::Json> ends_;
};

}  // namespace pallex::bench
