// The calendar look-up of the recording page: the signed-in person's calendar events in a time
// window, fetched from the service with the account's access token (renewed once when the
// service refuses it) and answered as the service sent them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "auth/auth_state.h"
#include "framework/clock.h"
#include "framework/result.h"

namespace zelqo_desktop_lib::note {

struct CalendarError {
  enum class Kind { Network, SignedOut, Api };
  Kind kind = Kind::Network;
  std::uint16_t status = 0;  // Api only
  std::string message;       // Api only: the service's message, or "Calendar unavailable"
};

// "could not reach Zelqo", "signed out", "the server refused the request".
std::string calendar_error_message(const CalendarError& error);
// {"code": "network", "message": ...}, {"code": "signed_out", ...}, {"code": "api", "status", "message"}.
nlohmann::json calendar_error_json(const CalendarError& error);

// An RFC 3339 date-time: "T", "t" or " " between date and time, optional fraction, "Z", "z" or
// a signed hh:mm offset.
bool is_rfc3339_date_time(std::string_view text);

// The service's answer (other than the 401 that gets one renewal) as the command answers it.
zelqo::Result<nlohmann::ordered_json, nlohmann::json> calendar_answer(const net::HttpResponse& answer);

using CalendarResult = zelqo::Result<nlohmann::ordered_json, nlohmann::json>;

// The command body: the service's "events" (an empty array when the answer has none), or the
// calendar error's JSON. The token and the request go through `rt`'s blocking pool (inline when
// rt is null).
zelqo::Task<CalendarResult> calendar_events(zelqo::Runtime* rt, auth::AuthState& state, zelqo::Clock& clock,
                                            std::string time_min, std::string time_max);
// The same for a caller that is a plain thread.
CalendarResult calendar_events(auth::AuthState& state, zelqo::Clock& clock, const std::string& time_min,
                               const std::string& time_max);

}  // namespace zelqo_desktop_lib::note
