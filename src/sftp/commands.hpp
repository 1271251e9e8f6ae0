#pragma once
// The SFTP commands. Each one is declared once, as an entry (name, mode,
// handler) beside its handler in commands/<area>_commands.cpp, or for the
// transfer queue in transfers/commands/.

#include "core/commands.hpp"

namespace pallex::sftp {

// Every SFTP command.
core::Commands commands();

core::Commands browser_commands();  // sftp_list, sftp_stat, sftp_mkdir, sftp_create_file, sftp_rename, sftp_chmod
core::Commands search_commands();   // sftp_search
core::Commands tree_commands();     // sftp_delete, sftp_delete_with_progress, sftp_delete_many_with_progress,
                                    // sftp_mkdir_with_progress
core::Commands transfer_commands();  // transfers_snapshot, transfer_status, transfer_results, transfers_health,
                                     // transfer_limits, transfer_cancel (in transfers/commands/)
core::Commands transfer_start_commands();    // sftp_upload, upload_dir, transfer_start, sftp_download, sftp_download_dir
core::Commands transfer_control_commands();  // transfer_pause, transfer_resume, transfer_retry, transfer_describe,
                                             // transfer_forget, transfer_resolve_conflicts,
                                             // sftp_download_dir_set_conflicts
core::Commands workspace_commands();  // file_operation (in transfers/commands/)

}  // namespace pallex::sftp
