// The window-state plugin: each window's size, position, maximized state, decorations and full
// screen kept in ".window-state.json" in the application data folder and given back when the
// window is built again. Visibility is never kept: a window starts visible or hidden as its
// configuration says.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"
#include "framework/window.h"

namespace zelqo::window_state {

inline constexpr const char* kFileName = ".window-state.json";

// What is kept. The program keeps everything but visibility.
struct Flags {
  bool size = true;
  bool position = true;
  bool maximized = true;
  bool visible = false;
  bool decorations = true;
  bool fullscreen = true;
};

// One window's state: the inner size and outer position (logical pixels) of its normal
// (not maximized, not full-screen) placement, and its modes.
struct SavedState {
  double width = 0, height = 0;
  double x = 0, y = 0;
  bool maximized = false;
  bool decorations = true;
  bool fullscreen = false;
  bool operator==(const SavedState&) const = default;
};

// The file's windows by label. Thread-safe.
class Store {
 public:
  explicit Store(std::filesystem::path file, Flags flags = {});

  // Reads the file; a missing or unreadable file leaves the store empty.
  void load();
  // Writes the file atomically (temporary file, flush, rename).
  Status<> save() const;

  std::optional<SavedState> get(std::string_view label) const;
  void put(const std::string& label, const SavedState& state);
  const Flags& flags() const { return flags_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  Flags flags_;
  mutable std::mutex mu_;
  std::map<std::string, SavedState, std::less<>> windows_;
};

// How a window is built with its saved state: the configuration with the kept size, position
// and decorations (a position that lies on no monitor is dropped), and whether to maximize it
// or make it full screen once it exists. `visible` is always the configuration's.
struct Restored {
  WindowConfig config;
  bool maximize = false;
  bool fullscreen = false;
};
Restored restore(const WindowConfig& config, const std::optional<SavedState>& saved, const Flags& flags,
                 const std::vector<Monitor>& monitors);

}  // namespace zelqo::window_state
