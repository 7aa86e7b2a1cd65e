#include <glib.h>

#include "platform/system.h"

namespace zelqo_desktop_lib::platform {

std::string platform_name() { return "linux"; }

std::string platform_display_name() { return "Linux"; }

std::string window_material() { return "solid"; }

zelqo::Status<> set_app_identity(const std::string& identifier) {
  if (identifier.empty()) return zelqo::err(std::string("the identifier is empty"));
  // The program name doubles as the desktop-file id that notifications and the scheme
  // registration refer to.
  g_set_prgname(identifier.c_str());
  g_set_application_name("Zelqo");
  if (g_get_prgname() == nullptr || identifier != g_get_prgname())
    return zelqo::err(std::string("the program name was not taken"));
  return zelqo::ok_unit();
}

}  // namespace zelqo_desktop_lib::platform
