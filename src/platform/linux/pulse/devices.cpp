/*
 * Answers whether the default output plays through loudspeakers by connecting briefly to the sound
 * server, asking for its default sink and classifying that sink by port type or form factor. It
 * also maps the server's refusals to capture-start errors.
 */
#include "platform/linux/pulse/devices.h"

#include <chrono>

#include "platform/audio.h"

namespace zelqo_desktop_lib::platform::audio {

namespace pulse {

bool is_speakers(const DeviceInfo& sink) {
  if (sink.active_port_type && *sink.active_port_type != PA_DEVICE_PORT_TYPE_UNKNOWN) {
    return *sink.active_port_type == PA_DEVICE_PORT_TYPE_SPEAKER;
  }
  return sink.form_factor == "speaker" || sink.form_factor == "internal";
}

CaptureStartError start_error(const PulseError& error) {
  if (error.code == PA_ERR_ACCESS || error.code == PA_ERR_BUSY) return CaptureStartError::access_denied();
  return CaptureStartError::failed(error.text);
}

}  // namespace pulse

bool default_output_is_speakers() {
  auto c = pulse::PulseConnection::connect("Zelqo output check", std::chrono::milliseconds(2000));
  // Any failure along the way, such as no server within 2 s, no default sink or an unknown sink,
  // answers false.
  if (!c) return false;
  auto server = (*c)->server_info();
  if (!server) return false;
  auto sink = (*c)->sink_info(server->default_sink);
  if (!sink) return false;
  return pulse::is_speakers(*sink);
}

}  // namespace zelqo_desktop_lib::platform::audio
