#pragma once
// Cancellable long operations by opId.
//
// OperationRegistry: at most one running operation per opId (file operations,
// remote search, compares, sync runs); cancelled with `file_operation_cancel`.
// FsOperationRegistry: the progress operations (local and SFTP file jobs,
// remote exec with progress); a second insert replaces the first; cancelled
// with `fsop_cancel`.

#include "core/keyed_map.hpp"
#include "core/result.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace pallex::core {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }
inline bool is_cancelled(const CancelFlag& f) { return f && f->load(std::memory_order_acquire); }

using OperationRegistry = KeyedMap<CancelFlag>;
using FsOperationRegistry = KeyedMap<CancelFlag>;

// The process-wide registries, created on first use and never torn down.
OperationRegistry& operation_registry();
FsOperationRegistry& fs_operation_registry();

// Held by a running operation; dropping it removes its own registration (never
// a newer one that reuses the opId).
class OperationGuard {
 public:
  OperationGuard(std::string op_id, CancelFlag flag) : op_id_(std::move(op_id)), flag_(std::move(flag)) {}
  OperationGuard(OperationGuard&& o) noexcept : op_id_(std::move(o.op_id_)), flag_(std::move(o.flag_)) {}
  OperationGuard& operator=(OperationGuard&&) = delete;
  OperationGuard(const OperationGuard&) = delete;
  ~OperationGuard();

  const std::string& op_id() const { return op_id_; }
  const CancelFlag& flag() const { return flag_; }
  bool cancelled() const { return is_cancelled(flag_); }

 private:
  std::string op_id_;
  CancelFlag flag_;
};

// Registers opId with a fresh flag; fails with "operation already running" when it is taken.
Result<std::unique_ptr<OperationGuard>> register_operation(const std::string& op_id);
// Sets the flag of opId; an id that is not registered is ignored (nothing is remembered).
void cancel_operation(const std::string& op_id);

// FsOperationRegistry helpers: register (replacing), cancel, and remove only our own flag.
CancelFlag register_fs_operation(const std::string& op_id);
void cancel_fs_operation(const std::string& op_id);
void unregister_fs_operation(const std::string& op_id, const CancelFlag& flag);

}  // namespace pallex::core
