/*
 * Builds the table of commands through which the page drives host connections: an entry reads its
 * JSON arguments, hands them to the connection code and turns the outcome into a command reply.
 * Sync entries answer on return, while async ones build a job from the arguments, await it and
 * then map a failure to the error and a success to text, JSON or null. Records such as a host
 * profile or an owner pass through strict readers, whose failure is reported under the argument's
 * own key. The async lambdas take the arguments by value, so that the coroutine keeps its own copy
 * while it is suspended.
 */
#include "ssh/commands.hpp"
#include "ssh/hosts/connection_requests.hpp"
#include "ssh/hosts/page_connections.hpp"

namespace pallex::ssh {
namespace {

// A record argument read strictly: any problem is the argument reader's failure.
template <class T, class Read>
T read_record(const core::Args& args, std::string_view key, const core::Json& value, Read read) {
  auto record = read(value);
  // The dereference below relies on fail not returning: a result without a record must never reach
  // it.
  if (!record) args.fail(key, record.error().message);
  return std::move(*record);
}

HostProfile host_arg(const core::Args& args, std::string_view key) {
  return read_record<HostProfile>(args, key, args.raw(key), read_host_profile);
}

OwnerKind owner_arg(const core::Args& args) {
  return read_record<OwnerKind>(args, "owner", args.raw("owner"), read_owner_kind);
}

// Reads an array argument item by item. One bad item fails the whole argument under the list's
// key, so a caller gets a complete vector or none; an empty array gives an empty vector.
template <class T, class Read>
std::vector<T> list_arg(const core::Args& args, std::string_view key, Read read) {
  const core::Json& list = args.raw(key);
  if (!list.is_array()) args.fail(key, invalid_type(list, "a sequence").message);
  std::vector<T> out;
  out.reserve(list.size());
  for (const auto& item : list) out.push_back(read_record<T>(args, key, item, read));
  return out;
}

core::CommandResult null_or(core::Result<void> r) { return core::null_or_error(std::move(r)); }

}  // namespace

// The page's connection commands: connections_initialize, connection_panes,
// connection_resources, connection_quick_secret, forward_emit_change, and the
// waiting wishes connection_ensure / _session / _disconnect / _reconnect /
// _pane / _close_pane / _close_channel.
core::Commands connection_commands() {
  return {
    core::async_command("connections_initialize", [](core::Args a) -> core::Task<core::CommandResult> {
      auto reply = initialize_connections(a.raw("config"));
      if (!reply) co_return std::move(reply).error();
      co_return std::move(*reply);
    }),

    core::sync_command("connection_panes", [](const core::Args& a) -> core::CommandResult {
      // Both lists are read in full before set_page_panes is called, so a bad pane or host leaves
      // the page's panes as they were.
      auto panes = list_arg<PaneSpec>(a, "panes", read_pane_spec);
      auto hosts = list_arg<HostProfile>(a, "hosts", read_host_profile);
      const core::Json* workspace = a.find("workspace");
      std::optional<core::Json> given;
      // An absent workspace stays nullopt, while a JSON null that is present still counts as
      // given.
      if (workspace) given = *workspace;
      return null_or(set_page_panes(panes, hosts, std::move(given)));
    }),

    core::sync_command("connection_resources", [](const core::Args& a) -> core::CommandResult {
      return connection_resources(a.required<std::string>("hostId"));
    }),

    core::sync_command("connection_quick_secret", [](const core::Args& a) -> core::CommandResult {
      // On success the reply is null, so the secret is not sent back to the page.
      return null_or(store_quick_secret(a.required<std::string>("id"), a.required<std::string>("secret")));
    }),

    core::sync_command("forward_emit_change", [](const core::Args& a) -> core::CommandResult {
      const auto session_id = a.required<std::string>("sessionId");
      emit_forward_change(a.required<std::string>("hostId"), session_id);
      return core::Json(nullptr);
    }),

    core::async_command("connection_ensure", [](core::Args a) -> core::Task<core::CommandResult> {
      // C++ leaves open which of the two arguments is read first, so when both are bad either may
      // be the one reported. Both are read before the wait begins.
      auto job = ensure_connection(host_arg(a, "host"), owner_arg(a));
      co_return core::text_or_error(co_await std::move(job));
    }),

    core::async_command("connection_session", [](core::Args a) -> core::Task<core::CommandResult> {
      auto job = wait_for_owner_session(a.required<std::string>("hostId"), owner_arg(a));
      co_return core::text_or_error(co_await std::move(job));
    }),

    core::async_command("connection_disconnect", [](core::Args a) -> core::Task<core::CommandResult> {
      auto job = disconnect_connection(a.required<std::string>("hostId"));
      co_return null_or(co_await std::move(job));
    }),

    core::async_command("connection_reconnect", [](core::Args a) -> core::Task<core::CommandResult> {
      auto job = reconnect_connection(a.required<std::string>("hostId"), host_arg(a, "host"));
      auto result = co_await std::move(job);
      // The result is either an error or a value, and to_json may only see the value, so the
      // failure has to leave first.
      if (!result) co_return std::move(result).error();
      co_return to_json(*result);
    }),

    core::async_command("connection_pane", [](core::Args a) -> core::Task<core::CommandResult> {
      auto job = wait_for_pane(a.required<std::string>("paneId"), a.required<std::string>("hostId"));
      auto snapshot = co_await std::move(job);
      if (!snapshot) co_return std::move(snapshot).error();
      co_return to_json(*snapshot);
    }),

    core::async_command("connection_close_pane", [](core::Args a) -> core::Task<core::CommandResult> {
      auto job = close_wanted_pane(a.required<std::string>("paneId"));
      co_return null_or(co_await std::move(job));
    }),

    core::async_command("connection_close_channel", [](core::Args a) -> core::Task<core::CommandResult> {
      auto job = close_pane_channel(a.required<std::string>("channelId"));
      co_return null_or(co_await std::move(job));
    }),
  };
}

}  // namespace pallex::ssh
