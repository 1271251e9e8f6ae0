/*
 * Keeps cancel flags by operation id in two registries, so that code knowing only the id can ask
 * running work to stop. register_operation refuses an id in use and its guard removes the entry;
 * register_fs_operation replaces the entry, and its flag must be handed to
 * unregister_fs_operation.
 */
#include "core/operations.hpp"

namespace pallex::core {

OperationRegistry& operation_registry() {
  // Never deleted, so guards destroyed during program exit still find it.
  static auto* r = new OperationRegistry();
  return *r;
}

FsOperationRegistry& fs_operation_registry() {
  static auto* r = new FsOperationRegistry();
  return *r;
}

OperationGuard::~OperationGuard() {
  if (!flag_) return;  // moved from
  operation_registry().remove_if(op_id_, [&](const CancelFlag& f) { return f == flag_; });
}

Result<std::unique_ptr<OperationGuard>> register_operation(const std::string& op_id) {
  auto flag = new_cancel_flag();
  if (!operation_registry().try_insert(op_id, flag)) return fail("operation already running");
  return std::make_unique<OperationGuard>(op_id, std::move(flag));
}

void cancel_operation(const std::string& op_id) {
  if (auto f = operation_registry().get(op_id)) (*f)->store(true, std::memory_order_release);
}

CancelFlag register_fs_operation(const std::string& op_id) {
  auto flag = new_cancel_flag();
  fs_operation_registry().insert_or_replace(op_id, flag);
  return flag;
}

void cancel_fs_operation(const std::string& op_id) {
  if (auto f = fs_operation_registry().get(op_id)) (*f)->store(true, std::memory_order_release);
}

void unregister_fs_operation(const std::string& op_id, const CancelFlag& flag) {
  // A later registration may own the id by now; comparing flags leaves its entry in place.
  fs_operation_registry().remove_if(op_id, [&](const CancelFlag& f) { return f == flag; });
}

}  // namespace pallex::core
