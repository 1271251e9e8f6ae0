#include "app/dispatcher.hpp"

#include "app/command_table.hpp"
#include "app/commands.hpp"

#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace pallex::app {
namespace {

using core::Reply;

core::CommandRegistry& mutable_registry() {
  static auto* r = new core::CommandRegistry();
  return *r;
}

const std::unordered_map<std::string_view, core::CommandMode>& modes_by_name() {
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string_view, core::CommandMode>();
    for (const auto& e : command_table()) out->emplace(e.name, e.mode);
    return out;
  }();
  return *m;
}

Reply not_available(std::string_view name) {
  return Reply::error(core::AppError(core::AppErrorCode::ErrorFallback,
                                     "command `" + std::string(name) + "` is not available yet"));
}

}  // namespace

const core::CommandRegistry& command_registry() { return mutable_registry(); }

void install_commands() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& reg = mutable_registry();
    register_all_commands(reg);
    const auto& modes = modes_by_name();
    for (const auto& [name, handler] : reg.all()) {
      auto it = modes.find(name);
      if (it == modes.end()) throw std::logic_error("handler for a command not in the table: " + name);
      if (it->second != handler.mode) throw std::logic_error("handler with the wrong mode: " + name);
    }
  });
}

std::size_t built_command_count() {
  install_commands();
  return command_registry().all().size();
}

bool dispatch_command(core::Invocation inv) {
  install_commands();
  const auto& modes = modes_by_name();
  if (modes.find(inv.name) == modes.end()) return false;

  const core::CommandHandler* handler = command_registry().find(inv.name);
  if (!handler) {
    inv.reply(not_available(inv.name));
    return true;
  }
  core::run_command(*handler, std::move(inv));
  return true;
}

}  // namespace pallex::app
