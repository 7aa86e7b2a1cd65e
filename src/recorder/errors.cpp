/*
 * Turns the recorder's error values into what the pages and the log receive. Each RecorderError
 * gets a short code and a sentence, and the two are joined into one JSON object. An EngineError
 * gets a debug text for the log and the RecorderError it maps to for the pages.
 */
#include "recorder/errors.h"

namespace zelqo_desktop_lib::recorder {

// The switch names every enumerator. The return after it is reached only by a value outside the
// enum, such as a RecorderError cast from 9, and such a value is reported as "engine_failed".
std::string_view recorder_error_code(RecorderError e) {
  switch (e) {
    case RecorderError::AlreadyRecording: return "already_recording";
    case RecorderError::NotRecording: return "not_recording";
    case RecorderError::MicrophoneDenied: return "microphone_denied";
    case RecorderError::MicrophonePermissionNeeded: return "microphone_permission_needed";
    case RecorderError::EngineFailed: return "engine_failed";
    case RecorderError::Storage: return "storage";
    case RecorderError::NotFound: return "not_found";
    case RecorderError::RestartingToUpdate: return "restarting_to_update";
  }
  return "engine_failed";
}

// A value outside the enum gets the same sentence as EngineFailed, so it matches the code given
// for it by recorder_error_code.
std::string recorder_error_message(RecorderError e) {
  switch (e) {
    case RecorderError::AlreadyRecording: return "A recording is already running.";
    case RecorderError::NotRecording: return "Nothing is being recorded.";
    case RecorderError::MicrophoneDenied:
      return std::string("Zelqo can't use the microphone. Turn it on in ") +
             "Settings \u2192 Privacy & security \u2192 Microphone" + ".";
    case RecorderError::MicrophonePermissionNeeded:
      return "Zelqo needs your permission to use the microphone. Press Record to be asked.";
    case RecorderError::EngineFailed: return "The recording could not start.";
    case RecorderError::Storage: return "The recording's files could not be saved.";
    case RecorderError::NotFound: return "That recording no longer exists.";
    case RecorderError::RestartingToUpdate: return "Zelqo is restarting to update. Record again once it's back.";
  }
  return "The recording could not start.";
}

nlohmann::json recorder_error_json(RecorderError e) {
  nlohmann::json j = nlohmann::json::object();
  // The code is a string_view into a literal, so it is copied into a std::string before JSON takes
  // it.
  j["code"] = std::string(recorder_error_code(e));
  j["message"] = recorder_error_message(e);
  return j;
}

// Only Other carries its detail number; for example detail 5 gives "Other(5)".
std::string engine_error_debug(const EngineError& e) {
  switch (e.variant) {
    case EngineError::Variant::AlreadyRecording: return "AlreadyRecording";
    case EngineError::Variant::MicDenied: return "MicDenied";
    case EngineError::Variant::Other: return "Other(" + std::to_string(e.detail) + ")";
  }
  return "Other";
}

// Every Other detail becomes EngineFailed, so the pages never see the number; only
// engine_error_debug writes it to the log.
RecorderError to_recorder_error(const EngineError& e) {
  switch (e.variant) {
    case EngineError::Variant::AlreadyRecording: return RecorderError::AlreadyRecording;
    case EngineError::Variant::MicDenied: return RecorderError::MicrophoneDenied;
    case EngineError::Variant::Other: return RecorderError::EngineFailed;
  }
  return RecorderError::EngineFailed;
}

}  // namespace zelqo_desktop_lib::recorder
