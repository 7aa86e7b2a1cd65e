// Registers the program as the handler of "hollarn" links on a Linux desktop: a desktop entry
// "ai.hollarn.desktop.desktop" in $XDG_DATA_HOME/applications (default ~/.local/share) with
// MimeType=x-scheme-handler/hollarn;, made the default handler of that scheme through GIO
// (without it, or a desktop database cache, the desktop's opener does not find the entry).
// Run at every start so that the entry follows the executable when it moves.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace zelqo_desktop_lib::platform::desktop_entry {

inline constexpr const char* kDesktopFileName = "ai.hollarn.desktop.desktop";

// $XDG_DATA_HOME/applications/ai.hollarn.desktop.desktop (XDG_DATA_HOME when absolute, else
// $HOME/.local/share).
std::filesystem::path desktop_file_path();

// The desktop entry's text for the executable.
std::string desktop_entry_text(const std::filesystem::path& executable);

// Writes the entry (atomically; left alone when it already says the same) and makes it the
// scheme's default handler unless it already is. The failure says why, for the log.
zelqo::Status<> register_url_scheme(const std::filesystem::path& executable);

// The running executable (/proc/self/exe).
std::filesystem::path current_executable();

}  // namespace zelqo_desktop_lib::platform::desktop_entry
