// Starting and watching processes, the installer's swap of two folders, and what this process
// lets others do with the files it makes. Every program started here gets the default signal
// mask and dispositions, whatever the caller's are. The Linux backend uses posix_spawn,
// kill(pid, 0), renameat2 and umask (src/platform/linux/posix).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.h"

namespace zelqo_desktop_lib::platform {

using ProcessId = std::int64_t;

// Starts `program` with `args` in a session of its own, standard input, output and error on the
// null device, without waiting for it. The error is the system's.
zelqo::Result<ProcessId, std::error_code> spawn_detached(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args);
struct RunError {
  enum class Step { Pipe, Spawn } step;
  std::error_code code;
};
struct RunOutput {
  bool succeeded = false;  // ended by itself with 0
  std::string output;      // the first `keep_bytes` or so of its output and error streams
};

// Runs `program` with `args` in `working_folder` and waits for it to end. Its standard input is
// the open file `input` from where that file stands (a PrivateFile's handle), or the null device.
zelqo::Result<RunOutput, RunError> run_and_wait(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::filesystem::path& working_folder, std::size_t keep_bytes,
                                                std::intptr_t input = -1);

// Whether the process still runs (one of another user counts).
bool process_alive(ProcessId id);
ProcessId parent_process_id();
// Whether the file may be run by this user.
bool is_executable_file(const std::filesystem::path& path);
// Swaps two folders in one step: each path names the other's tree afterwards.
zelqo::Status<std::error_code> exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);
// From now on, whatever this process creates (a parent folder made along the way included) has
// no group or other write permission, whatever the creating call asks for.
void withhold_group_and_other_write();

}  // namespace zelqo_desktop_lib::platform
