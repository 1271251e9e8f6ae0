#include "terminal/commands.hpp"
#include "terminal/terminal_image.hpp"

namespace pallex::terminal {

namespace {

// The "png" argument as bytes: nothing (with the failure set) for an image too long to accept.
std::optional<std::vector<std::uint8_t>> read_png_argument(const core::Args& args, core::CommandResult& failure) {
  std::string error;
  bool too_long = false;
  auto bytes = png_bytes_from_json(args.raw("png"), error, too_long);
  if (!error.empty()) args.fail("png", error);
  if (too_long) failure = core::fail("Invalid image");
  return bytes;
}

// Runs blocking image work; the pool failing to run it is "background task failed".
template <class F>
core::Task<core::CommandResult> run_image_job(F job) {
  auto joined = co_await core::join_blocking_job(std::move(job));
  if (!joined.ok()) co_return core::fail("background task failed");
  if (!joined.value->ok()) co_return joined.value->error();
  co_return core::Json(nullptr);
}

}  // namespace

// copy_terminal_image, save_terminal_image.
core::Commands image_commands() {
  return {
    core::async_command("copy_terminal_image", [](core::Args args) -> core::Task<core::CommandResult> {
      core::CommandResult failure = core::Json(nullptr);
      auto png = read_png_argument(args, failure);
      if (!png) co_return failure;
      // Named, not a temporary in the co_await: GCC 12 destroys such temporaries twice.
      auto job = [png = std::move(*png)] { return copy_terminal_image(png); };
      auto result = co_await run_image_job(std::move(job));
      co_return result;
    }),

    core::async_command("save_terminal_image", [](core::Args args) -> core::Task<core::CommandResult> {
      const auto path = args.path("path");
      core::CommandResult failure = core::Json(nullptr);
      auto png = read_png_argument(args, failure);
      if (!png) co_return failure;
      auto job = [path, png = std::move(*png)] { return save_terminal_image(path, png); };
      auto result = co_await run_image_job(std::move(job));
      co_return result;
    }),
  };
}

}  // namespace pallex::terminal
