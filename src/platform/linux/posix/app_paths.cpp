#include "platform/app_paths.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace zelqo_desktop_lib::platform {

namespace {

std::filesystem::path home() {
  const char* h = std::getenv("HOME");
  return h && *h ? std::filesystem::path(h) : std::filesystem::path("/tmp");
}

std::filesystem::path xdg(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // The XDG rule: a relative path is invalid and is ignored.
  if (v && *v == '/') return std::filesystem::path(v);
  return home() / fallback;
}

}  // namespace

std::filesystem::path app_data_folder(std::string_view identifier) {
  return xdg("XDG_DATA_HOME", ".local/share") / std::string(identifier);
}

std::filesystem::path app_log_folder(std::string_view identifier) {
  return xdg("XDG_STATE_HOME", ".local/state") / std::string(identifier) / "logs";
}

std::filesystem::path running_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace zelqo_desktop_lib::platform
