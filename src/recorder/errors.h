// The recorder's error values: `RecorderError` as the pages see it, and `EngineError`, why the
// audio engine did not start.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zelqo_desktop_lib::recorder {

enum class RecorderError : std::uint32_t {
  AlreadyRecording = 0,
  NotRecording = 1,
  MicrophoneDenied = 2,
  MicrophonePermissionNeeded = 3,
  EngineFailed = 4,
  Storage = 5,
  NotFound = 6,
  RestartingToUpdate = 7,
};

// "already_recording", "not_recording", ...
std::string_view recorder_error_code(RecorderError e);
// The sentence the pages show.
std::string recorder_error_message(RecorderError e);
// {"code", "message"} (keys in byte order, as every object built at run time).
nlohmann::json recorder_error_json(RecorderError e);

struct EngineError {
  enum class Variant : std::uint32_t { AlreadyRecording, MicDenied, Other };
  Variant variant = Variant::Other;
  std::uint32_t detail = 0;  // Other: 4 files not created, 5 folder not empty, 6 mic did not start

  static EngineError other(std::uint32_t d) { return {Variant::Other, d}; }
};

// "AlreadyRecording", "MicDenied", "Other(4)".
std::string engine_error_debug(const EngineError& e);
RecorderError to_recorder_error(const EngineError& e);

inline constexpr std::string_view kMicRefusedMessage = "access to the microphone was refused";

}  // namespace zelqo_desktop_lib::recorder
