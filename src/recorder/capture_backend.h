// The recorder's view of the capture threads and the small audio checks: one narrow interface,
// implemented by the platform's capture (PulseAudio on Linux).
#pragma once

#include <memory>
#include <string>

#include "capture/meter.h"
#include "capture/track.h"
#include "framework/result.h"

namespace zelqo_desktop_lib::recorder {

enum class CaptureSource { Mic, System };

struct CaptureStartError {
  enum class Kind { AccessDenied, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // Failed: the platform's text
};

// A running capture thread. Releasing it sets its stop flag and joins it; by then its last
// segment has been finished by the writer.
class CaptureThread {
 public:
  virtual ~CaptureThread() = default;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Starts the source's thread feeding `writer` and waits for its first open. The thread moves
  // the source's meter of `values` and reports to its event queue.
  virtual zelqo::Result<std::unique_ptr<CaptureThread>, CaptureStartError> start(
      CaptureSource source, const capture::TrackWriterHandle& writer, capture::RecordingValues& values) = 0;
  virtual bool mic_consent_denied() = 0;
  virtual bool default_output_is_speakers() = 0;
};

// The platform's capture. Without one built in, every start fails.
std::shared_ptr<CaptureBackend> platform_capture_backend();

}  // namespace zelqo_desktop_lib::recorder
