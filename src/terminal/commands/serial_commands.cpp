/*
 * Lists the serial ports and creates, feeds and ends sessions on them. Creation takes two steps:
 * the line settings are worked out from the request first, and the id that `serial_create` then
 * gives is what the later commands take as `serialId`. The terminal size is asked for but goes no
 * further, since a serial line carries none.
 */
#include "terminal/commands.hpp"
#include "terminal/serial_session.hpp"

namespace pallex::terminal {

// serial_list, serial_create, serial_write, serial_resize, serial_kill, serial_attach, serial_detach.
core::Commands serial_commands() {
  return {
    core::sync_command("serial_list", [](const core::Args&) -> core::CommandResult {
      auto ports = serial_list();
      if (!ports) return ports.error();
      // Made an array from the start, so that a host without ports answers [] and not null.
      core::Json out = core::Json::array();
      for (const auto& p : *ports) out.push_back(p.to_json());
      return out;
    }),

    core::sync_command("serial_create", [](const core::Args& args) -> core::CommandResult {
      const auto path = args.path("path");
      SerialLineRequest request;
      // The baud rate is the one line setting that must be given; the others stay optional up to
      // `serial_line_settings`.
      request.baud_rate = args.required<std::uint32_t>("baudRate");
      request.data_bits = args.optional<std::uint8_t>("dataBits");
      request.parity = args.optional<std::string>("parity");
      request.stop_bits = args.optional<std::uint8_t>("stopBits");
      request.flow_control = args.optional<std::string>("flowControl");
      (void)args.required<std::uint16_t>("cols");
      (void)args.required<std::uint16_t>("rows");
      auto settings = serial_line_settings(request);
      // Settings that are refused end the command here, before `serial_create` is called for the
      // port.
      if (!settings) return settings.error();
      auto id = serial_create(path, *settings);
      if (!id) return id.error();
      return core::Json(*id);
    }),

    core::sync_command("serial_write", [](const core::Args& args) -> core::CommandResult {
      const auto id = args.required<std::string>("serialId");
      const auto data = args.required<std::string>("data");
      return core::null_or_error(serial_write(id, data));
    }),

    core::sync_command("serial_resize", [](const core::Args& args) -> core::CommandResult {
      const auto id = args.required<std::string>("serialId");
      (void)args.required<std::uint16_t>("cols");
      (void)args.required<std::uint16_t>("rows");
      // Just the id is passed on, yet the call can still answer with an error.
      return core::null_or_error(serial_resize(id));
    }),

    core::sync_command("serial_kill", [](const core::Args& args) -> core::CommandResult {
      // As with `pty_kill`, null says nothing about whether a session had this id.
      serial_kill(args.required<std::string>("serialId"));
      return core::Json(nullptr);
    }),

    core::sync_command("serial_attach", [](const core::Args& args) -> core::CommandResult {
      const auto id = args.required<std::string>("serialId");
      auto snapshot = serial_attach(id, args.optional<std::uint64_t>("afterSeq"));
      if (!snapshot) return snapshot.error();
      // The same serializer as in `pty_attach`, so the page reads both kinds of snapshot alike.
      return serialize_attach_snapshot(*snapshot);
    }),

    core::sync_command("serial_detach", [](const core::Args& args) -> core::CommandResult {
      (void)args.required<std::string>("serialId");
      return core::Json(nullptr);
    }),
  };
}

}  // namespace pallex::terminal
