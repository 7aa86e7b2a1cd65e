// Where updates come from and the key that signs them.
#pragma once

#include <string>

namespace zelqo_desktop_lib::updater {

// The download host (ZELQO_DOWNLOAD_HOST when set, else the build-time setting), the updater's
// one endpoint on it, and the update public key (ZELQO_UPDATE_PUBKEY when set, else the
// build-time setting).
std::string download_host();
std::string updater_endpoint();
std::string updater_pubkey();

}  // namespace zelqo_desktop_lib::updater
