// The installer step of an update, run from the new copy's staging folder after the old process
// has handed over: it waits for that process to end, swaps the staging folder and the installed
// copy in one step (platform/process_control.h), removes the old tree and starts the new
// program. Until the swap the installed copy is untouched, so an interrupted update leaves it
// runnable; after it, the new copy is complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/result.h"

namespace zelqo::updater {

inline constexpr std::string_view kInstallerName = "zelqo-update-installer";

struct InstallerArgs {
  std::int64_t wait_pid = 0;           // the old program
  std::filesystem::path installed;     // the installed copy's folder
  std::filesystem::path staging;       // the new copy, beside it
  std::string start;                   // the program to start, relative to the copy's folder
  std::chrono::milliseconds wait_limit{120'000};
};

// The staging folder of an installed copy: ".<name>.update" in the same parent folder.
std::filesystem::path staging_folder_for(const std::filesystem::path& installed);

// The installer's command line (without the program path) and its parse.
std::vector<std::string> installer_command_line(const InstallerArgs& args);
Result<InstallerArgs> parse_installer_args(const std::vector<std::string>& args);

// The whole step; the error says what stopped it (the installed copy is then as it was, or,
// after the swap, the new one).
Status<> run_installer(const InstallerArgs& args);

// Starts a program in a session of its own with standard input, output and error on /dev/null,
// not waiting for it; the error is the system's text.
Result<std::int64_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace zelqo::updater
