// The audio sessions of the default devices: which processes hold an active (not paused)
// stream on the default input and on the default output right now.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zelqo_desktop_lib::platform::audio {

struct ActiveSessionPids {
  std::vector<std::uint32_t> capture;  // streams recording from the default input
  std::vector<std::uint32_t> render;   // streams playing to the default output
};

// One id per active stream (an id may repeat); a missing default device contributes nothing.
// None when the sound server cannot be reached or does not answer.
std::optional<ActiveSessionPids> active_session_pids();

}  // namespace zelqo_desktop_lib::platform::audio
