#include "framework/paths.h"

#include <cstdlib>
#include <string>

namespace zelqo::paths {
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

std::filesystem::path app_data_dir() { return xdg("XDG_DATA_HOME", ".local/share") / kAppIdentifier; }
std::filesystem::path log_dir() { return xdg("XDG_STATE_HOME", ".local/state") / kAppIdentifier / "logs"; }
std::filesystem::path sessions_dir() { return app_data_dir() / "sessions"; }

}  // namespace zelqo::paths
