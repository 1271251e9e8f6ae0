// The child of the kill -9 test: loads the journal in the folder it is given
// (as start-up does), then registers one transfer after another and saves the
// journal after each, printing "loaded <n>" and then "saved <n>" (n: the
// transfers the journal holds) once each save has returned. Runs until killed.
// With "large" after the folder each transfer's paths are 2,000 bytes long,
// so the journal soon saves its changes beside the document.
#include "sftp/transfers/journal/journal_load.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  using namespace pallex::sftp;
  if (argc != 2 && argc != 3) return 2;
  const std::string padding = argc == 3 && std::string(argv[2]) == "large" ? std::string(1000, 'x') : "";
  const auto load = load_transfer_journal_from(argv[1]);
  if (!load.usable || load.error) {
    std::printf("load-error %s\n", load.error.value_or("not usable").c_str());
    return 1;
  }
  std::size_t count = transfer_registry().size();
  std::printf("loaded %zu\n", count);
  std::fflush(stdout);
  for (;;) {
    auto [id, entry] = register_new_transfer();
    TransferSpec spec;
    spec.session_id = "session";
    spec.local_path = "/home/user/downloads/" + padding + "file-" + std::to_string(count) + ".bin";
    spec.remote_path = "/srv/data/" + padding + "file-" + std::to_string(count) + ".bin";
    entry->spec.set(spec);
    entry->total = count * 4096;
    ++count;
    if (auto saved = save_transfer_journal(); !saved) {
      std::printf("save-error %s\n", pallex::core::fmt_app_error(saved.error()).c_str());
      return 1;
    }
    std::printf("saved %zu\n", count);
    std::fflush(stdout);
  }
}
