/*
 * Adapts the capture module's threads to the recorder's CaptureBackend interface. start picks the
 * mic or system meter from the shared recording values, asks the capture module to spawn a thread
 * feeding the given writer, and maps the module's error kinds onto the recorder's two kinds. The
 * returned PlatformThread owns the capture handle and passes it to stop_capture_thread when
 * destroyed, so dropping the pointer ends that capture. The two audio checks go straight to the
 * platform audio layer.
 */
#include "recorder/capture_backend.h"

#include "capture/meter.h"
#include "capture/source_thread.h"
#include "platform/audio.h"

namespace zelqo_desktop_lib::recorder {

namespace cap = capture;

class PlatformThread final : public CaptureThread {
 public:
  explicit PlatformThread(cap::CaptureHandle h) : handle_(std::move(h)) {}
  ~PlatformThread() override { cap::stop_capture_thread(handle_); }

 private:
  cap::CaptureHandle handle_;
};

class PlatformCapture final : public CaptureBackend {
 public:
  zelqo::Result<std::unique_ptr<CaptureThread>, CaptureStartError> start(
      CaptureSource source, const capture::TrackWriterHandle& writer, capture::RecordingValues& values) override {
    const bool mic = source == CaptureSource::Mic;
    auto& meter = mic ? values.mic_meter : values.system_meter;
    auto r = cap::spawn_capture_thread(mic ? cap::CaptureSource::Mic : cap::CaptureSource::System,
                                       cap::targets_for(writer, meter, values.events));
    if (!r.ok()) {
      const auto& e = r.error();
      // Any error kind other than AccessDenied becomes Failed; the capture module's message is
      // carried either way.
      return zelqo::err(CaptureStartError{e.kind == cap::CaptureStartError::Kind::AccessDenied
                                              ? CaptureStartError::Kind::AccessDenied
                                              : CaptureStartError::Kind::Failed,
                                          e.message});
    }
    return std::unique_ptr<CaptureThread>(std::make_unique<PlatformThread>(std::move(r.value())));
  }
  bool mic_consent_denied() override { return platform::audio::mic_consent_denied(); }
  bool default_output_is_speakers() override { return platform::audio::default_output_is_speakers(); }
};

std::shared_ptr<CaptureBackend> platform_capture_backend() {
  // A function-local static, so one instance is made on the first call and shared by every later
  // caller.
  static auto b = std::make_shared<PlatformCapture>();
  return b;
}

}  // namespace zelqo_desktop_lib::recorder
