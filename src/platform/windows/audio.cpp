/*
 * Answers every audio and codec call on Windows with failure or an empty result: opening a capture
 * stream or a segment reader and reading an offset fail with windows::kNotAvailable, the device
 * and consent queries answer false, the session query answers none, and the backend factory gives
 * nullptr.
 */
#include "platform/audio.h"
#include "platform/audio_sessions.h"
#include "platform/codec.h"
#include "platform/windows/unavailable.h"

namespace zelqo_desktop_lib::platform::audio {

zelqo::Result<std::unique_ptr<CaptureStream>, CaptureStartError> open_capture_stream(CaptureSource) {
  return zelqo::err(CaptureStartError::failed(windows::kNotAvailable));
}
bool default_output_is_speakers() { return false; }
bool mic_consent_denied() { return false; }

std::optional<ActiveSessionPids> active_session_pids() { return std::nullopt; }

// A null backend, not an object, so whoever calls this must test the pointer before using it.
std::unique_ptr<AudioBackend> make_audio_backend() { return nullptr; }

zelqo::Result<std::unique_ptr<SegmentReader>, CodecError> open_segment_reader(const std::filesystem::path&,
                                                                             const std::string&, double) {
  return zelqo::err(CodecError(windows::kNotAvailable));
}

zelqo::Result<std::int64_t, CodecError> read_offset_ms(const std::filesystem::path&) {
  return zelqo::err(CodecError(windows::kNotAvailable));
}

}  // namespace zelqo_desktop_lib::platform::audio
