// Descriptor steps the file backends share.
#pragma once

#include <cerrno>
#include <string_view>
#include <system_error>

namespace zelqo_desktop_lib::platform::linux_files {

inline std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Writes everything; a short write goes on where it stopped. 0 on success, else the error number.
int write_all_fd(int fd, std::string_view bytes);

}  // namespace zelqo_desktop_lib::platform::linux_files
