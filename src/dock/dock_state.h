// The dock's managed state: its saved anchor at the top right.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

namespace zelqo_desktop_lib::dock {

struct DockAnchor {
  double right = 0;  // logical x of the dock's right edge
  double top = 0;    // logical y of its top edge
};

class DockState {
 public:
  static constexpr std::string_view kTypeName = "zelqo_desktop_lib::dock::DockState";
  std::mutex mu;
  std::optional<DockAnchor> anchor;
};

}  // namespace zelqo_desktop_lib::dock
