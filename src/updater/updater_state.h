// The updater's managed state: the pending update, its phase, counters and flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zelqo_desktop_lib::updater {

class UpdaterState {
 public:
  static constexpr std::string_view kTypeName = "zelqo_desktop_lib::updater::UpdaterState";

  std::mutex mu;
  std::optional<nlohmann::json> pending;
  std::string phase = "idle";
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::atomic<bool> checking{false};
  std::atomic<bool> installing{false};
};

}  // namespace zelqo_desktop_lib::updater
