/*
 * Builds an ordered JSON object: the API base URL, a fixed version, the platform's name and window
 * material, and two flags always set true.
 */
#include "app/app_config.h"

#include "net/http_client.h"
#include "platform/system.h"

namespace zelqo_desktop_lib {

nlohmann::ordered_json app_config() {
  nlohmann::ordered_json o;
  o["apiBaseUrl"] = zelqo_desktop_lib::net::api_base_url();
  o["version"] = "0.2.16";
  o["os"] = platform::platform_name();
  o["recording"] = true;
  o["meetingDetection"] = true;
  o["windowMaterial"] = platform::window_material();
  return o;
}

}  // namespace zelqo_desktop_lib
