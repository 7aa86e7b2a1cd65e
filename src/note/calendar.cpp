/*
 * Fetches the signed-in account's calendar events for a checked time window and turns every
 * outcome into either the events JSON or an error object. calendar_events validates both bounds,
 * builds its own HTTP client and makes at most two attempts. The first uses the current access
 * token; the second uses a refreshed one and runs only after a 401. calendar_answer parses the
 * body: on success it passes the "events" member through untouched, and otherwise it builds an Api
 * error from the body's message. Each CalendarError kind maps to a fixed code in
 * calendar_error_json.
 */
#include "note/calendar.h"

#include <algorithm>
#include <chrono>

#include "auth/encoding.h"
#include "base/utf8.h"
#include "net/http_client.h"

namespace zelqo_desktop_lib::note {
namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxMessageChars = 300;

// Reads exactly n ASCII digits starting at `at` into `out`, e.g. "0930" gives 930. It fails when
// the run passes the end or holds a non-digit, and `out` is then partial.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Requires month in 1..12, which the caller checks first. A year divisible by 100 is a leap year
// only when it is also divisible by 400.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Prefers the nested "/error/message" and falls back to a top-level "message". A missing or
// non-string value gives "Calendar unavailable"; a string is cut to 300 characters before the
// lossy UTF-8 pass.
std::string api_message(const json& body) {
  const json* found = nullptr;
  const json::json_pointer pointer("/error/message");
  if (body.contains(pointer)) {
    found = &body.at(pointer);
  } else if (body.is_object() && body.contains("message")) {
    found = &body["message"];
  }
  if (!found || !found->is_string()) return "Calendar unavailable";
  return zelqo::utf8::lossy(zelqo::utf8::first_chars(found->get_ref<const std::string&>(), kMaxMessageChars));
}

zelqo::Result<nlohmann::ordered_json, json> fail(CalendarError e) { return zelqo::err(calendar_error_json(e)); }

}  // namespace

std::string calendar_error_message(const CalendarError& error) {
  switch (error.kind) {
    case CalendarError::Kind::Network: return "could not reach Zelqo";
    case CalendarError::Kind::SignedOut: return "signed out";
    case CalendarError::Kind::Api: break;
  }
  return "the server refused the request";
}

json calendar_error_json(const CalendarError& error) {
  json out = json::object();
  switch (error.kind) {
    case CalendarError::Kind::Network:
      out["code"] = "network";
      out["message"] = calendar_error_message(error);
      break;
    case CalendarError::Kind::SignedOut:
      out["code"] = "signed_out";
      out["message"] = calendar_error_message(error);
      break;
    case CalendarError::Kind::Api:
      out["code"] = "api";
      out["status"] = error.status;
      // Only Api carries the service's own status and message instead of fixed text.
      out["message"] = error.message;
      break;
  }
  return out;
}

bool is_rfc3339_date_time(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size check comes before s[4] is read; digits() checks its own bounds.
  if (!digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return false;
  // The day is checked against the month's real length, so the 30th of February is refused.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  // At least 19 bytes are needed so indices up to the seconds exist.
  if (s.size() < 19 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return false;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return false;
  if (hour > 23 || minute > 59 || second > 60) return false;  // 60: a leap second
  std::size_t i = 19;
  // The fraction may have any length but needs at least one digit.
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i >= s.size()) return false;  // the offset is required
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  int oh, om;
  // The offset must be exactly sign, hh, ":", mm. For "...T10:00:00.5+02:00", i is 21 at "+", and
  // 21 + 6 equals the size of 27.
  if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om)) return false;
  if (oh > 23 || om > 59) return false;
  return i + 6 == s.size();
}

zelqo::Result<nlohmann::ordered_json, json> calendar_answer(const net::HttpResponse& answer) {
  // The events pass through as the service wrote them, key order included.
  auto body = nlohmann::ordered_json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) body = nullptr;
  if (answer.is_success()) {
    // A success without an "events" member answers an empty array.
    if (body.is_object() && body.contains("events")) return body["events"];
    return nlohmann::ordered_json::array();
  }
  // Clamped so any status fits the 16-bit field.
  const auto status = static_cast<std::uint16_t>(std::clamp<long>(answer.status, 0, 65535));
  return fail({CalendarError::Kind::Api, status, api_message(json(body))});
}

zelqo::Task<CalendarResult> calendar_events(zelqo::Runtime* rt, auth::AuthState& state, zelqo::Clock& clock,
                                            std::string time_min, std::string time_max) {
  // Bad bounds are answered as an Api 400 without contacting the service.
  if (!is_rfc3339_date_time(time_min) || !is_rfc3339_date_time(time_max))
    co_return fail({CalendarError::Kind::Api, 400, "Invalid time range"});

  // A client of this call's own: 20 s per request, the client header, no user agent.
  auto settings = net::base_settings();
  settings.timeout = std::chrono::seconds(20);
  settings.default_headers.emplace_back(std::string(net::kClientHeaderName), std::string(net::client_header_value()));
  auto client = net::HttpClient::create(std::move(settings));
  if (!client) co_return fail({CalendarError::Kind::Network, 0, {}});

  const std::string url = auth::api_url("/integrations/calendar/events") + "?" +
                          auth::form_urlencode({{"provider", "all"}, {"time_min", time_min}, {"time_max", time_max}});

  for (int attempt = 1; attempt <= 2; ++attempt) {
    std::optional<auth::TokenResult> got;
    if (attempt == 1) got.emplace(co_await auth::valid_access_token(rt, state, clock));
    else got.emplace(co_await auth::refresh_access_token(rt, state, clock));
    // A false token result is reported as a network failure. An empty token inside a true result
    // means the account is signed out.
    if (!*got) co_return fail({CalendarError::Kind::Network, 0, {}});
    const std::optional<std::string>& token = **got;
    if (!token) co_return fail({CalendarError::Kind::SignedOut, 0, {}});

    const std::string bearer = "Bearer " + *token;
    // The blocking GET runs through offload on rt, with the bearer header added to this request
    // only.
    auto answer = co_await zelqo::offload(rt, [&] { return client->get(url, {{"Authorization", bearer}}); });
    if (!answer) co_return fail({CalendarError::Kind::Network, 0, {}});
    // Only the first 401 is retried. A 401 on the refreshed token goes to calendar_answer as an
    // Api error.
    if (answer->status == 401 && attempt == 1) continue;

    co_return calendar_answer(*answer);
  }
  co_return fail({CalendarError::Kind::Network, 0, {}});  // not reached: attempt 2 always answers
}

CalendarResult calendar_events(auth::AuthState& state, zelqo::Clock& clock, const std::string& time_min,
                               const std::string& time_max) {
  // A null runtime runs the token work and the request inline on the calling thread.
  return zelqo::block_on(calendar_events(nullptr, state, clock, time_min, time_max));
}

}  // namespace zelqo_desktop_lib::note
