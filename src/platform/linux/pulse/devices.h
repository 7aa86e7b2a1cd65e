// Questions about the default devices.
#pragma once

#include "platform/audio.h"
#include "platform/linux/pulse/pulse_connection.h"

namespace zelqo_desktop_lib::platform::audio::pulse {

// A sink plays through loudspeakers when its active port is of the speaker type; when the port
// type is unknown (or there is no port), when its form factor is "speaker" or "internal".
bool is_speakers(const DeviceInfo& sink);

// The server's refusals (a client without the right to record, a device held elsewhere) are
// AccessDenied; everything else fails with the server's text.
CaptureStartError start_error(const PulseError& error);

}  // namespace zelqo_desktop_lib::platform::audio::pulse
