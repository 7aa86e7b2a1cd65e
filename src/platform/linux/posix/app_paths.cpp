#include "platform/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace zelqo_desktop_lib::platform {

namespace {

std::filesystem::path home() {
  const char* h = std::getenv("HOME");
  if (h && *h) return std::filesystem::path(h);
  // Without HOME, the account's own home: a folder shared with others would expose what the
  // program keeps there.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return std::filesystem::path(found->pw_dir);
  return std::filesystem::path("/tmp");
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

std::filesystem::path app_cache_folder(std::string_view identifier) {
  return xdg("XDG_CACHE_HOME", ".cache") / std::string(identifier);
}

std::filesystem::path app_state_folder(std::string_view identifier) {
  return xdg("XDG_STATE_HOME", ".local/state") / std::string(identifier);
}

std::filesystem::path app_log_folder(std::string_view identifier) { return app_state_folder(identifier) / "logs"; }

std::filesystem::path running_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace zelqo_desktop_lib::platform
