#include "security/hooks.h"

namespace zelqo_desktop_lib::security {

zelqo::WindowHooks window_hooks(zelqo::App&) {
  zelqo::WindowHooks h;
  h.download = [](const std::string&) { return false; };
  return h;
}

}  // namespace zelqo_desktop_lib::security
