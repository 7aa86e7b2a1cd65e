#include "updater/endpoint.h"

#include <cstdlib>

#include "platform/system.h"
#include "zelqo_build_settings.h"

namespace zelqo_desktop_lib::updater {

std::string download_host() {
  const char* v = std::getenv("ZELQO_DOWNLOAD_HOST");
  return v && *v ? std::string(v) : std::string(kBuildDownloadHost);
}

// Always https: the override names a host (and port), never a scheme.
std::string updater_endpoint() {
  return "https://" + download_host() + "/downloads/" + std::string(platform::platform_name()) + "/latest.json";
}

std::string updater_pubkey() {
  const char* v = std::getenv("ZELQO_UPDATE_PUBKEY");
  return v && *v ? std::string(v) : std::string(kBuildUpdatePubkey);
}

}  // namespace zelqo_desktop_lib::updater
