#pragma once

#include <nlohmann/json.hpp>

namespace zelqo_desktop_lib {

// The object app_config answers, keys in order: apiBaseUrl, version, os, recording,
// meetingDetection, windowMaterial.
nlohmann::ordered_json app_config();

}  // namespace zelqo_desktop_lib
