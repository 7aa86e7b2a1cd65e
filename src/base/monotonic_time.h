// The one clock of capture times: CLOCK_MONOTONIC in seconds. The platform's audio backends
// stamp what they read with it and the recording clock measures on it, so both agree.
#pragma once

namespace zelqo {

double monotonic_seconds();

}  // namespace zelqo
