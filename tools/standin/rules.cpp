/*
 * Checks requests against the strict rules and turns each failure into a Refusal carrying the
 * status, error code and message to send. route_kind sorts a route name into the API, storage or
 * download kind. request_refusal then applies the header and content-type rules that every route
 * of that kind shares. meeting_body_refusal and calendar_query_refusal check the fields of two
 * particular routes, and both use is_date_time, a hand-written RFC 3339 parser that the
 * unnamed-namespace helpers support.
 */
#include "rules.h"

#include "base/utf8.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace standin {

using nlohmann::json;

namespace {

// Upper bounds for the meeting body check: kMaxMeetingSeconds is one day in seconds, and
// kMaxTitleChars is compared against the length of the decoded title rather than its byte count.
constexpr std::uint64_t kMaxChunks = 10000;
constexpr std::uint64_t kMaxMeetingSeconds = 86400;
constexpr std::size_t kMaxTitleChars = 255;

// Reads the two ASCII digits at positions at and at+1 into out, so "07" gives 7. It fails without
// touching out when either position is past the end or holds a non-digit; the unsigned char casts
// keep isdigit defined for bytes above 127.
bool two_digits(std::string_view s, std::size_t at, int& out) {
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1])))
    return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// Days in a Gregorian month. month must already be 1..12 because it indexes the table directly. A
// year divisible by 400 is leap and one divisible by 100 but not 400 is not, so February 29 passes
// only in the first.
int month_days(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// True for any JSON integer that is not negative. The library keeps parsed positive integers as
// unsigned, but values built from signed ints are signed, so both kinds are accepted; floats such
// as 3.0 fail both tests.
bool is_unsigned(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The media type of a Content-Type value, lower-case, without its parameters.
std::string media_type(std::string_view value) {
  // Cuts at the first ';' so that "Application/JSON; charset=utf-8" becomes "application/json"
  // after trimming and lower-casing. A value without parameters stays whole because find returns
  // npos.
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string out(value);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Every body-field failure answers 422 with the code validation_error.
Refusal invalid(std::string message) { return Refusal{422, "validation_error", std::move(message)}; }

}  // namespace

// Only the exact names storage, manifest and download are special; every other name, including an
// unknown one, gets the API rules.
RouteKind route_kind(std::string_view route) {
  if (route == "storage") return RouteKind::Storage;
  if (route == "manifest" || route == "download") return RouteKind::Download;
  return RouteKind::Api;
}

// Download routes always pass. Storage refuses either header by its presence alone, even when its
// value is empty. API routes need a non-empty client header, and a non-empty body must be declared
// as JSON; an empty body passes with any Content-Type or none.
std::optional<Refusal> request_refusal(RouteKind kind, const httplib::Request& req) {
  switch (kind) {
    case RouteKind::Download:
      return std::nullopt;
    case RouteKind::Storage:
      // A signed link is its own authorisation: storage takes no second one, and the API's
      // client header has no business there.
      if (req.has_header("Authorization"))
        return Refusal{400, "invalid_request", "An upload link takes no Authorization header"};
      if (req.has_header("x-zelqo-client"))
        return Refusal{400, "invalid_request", "An upload link takes no x-zelqo-client header"};
      return std::nullopt;
    case RouteKind::Api:
      if (req.get_header_value("x-zelqo-client").empty())
        return Refusal{400, "missing_client", "The x-zelqo-client header is required"};
      if (!req.body.empty() && media_type(req.get_header_value("Content-Type")) != "application/json")
        return Refusal{415, "unsupported_media_type", "The request body must be sent as application/json"};
      return std::nullopt;
  }
  // Reached only by an enum value outside the listed cases, and it gives every path through the
  // function a return.
  return std::nullopt;
}

// Checks run in order and the first failure wins, so a body missing both number_of_chunks and
// source reports only number_of_chunks. operator[] on a const json with a missing key is not
// allowed, which is why every lookup here sits behind has().
std::optional<Refusal> meeting_body_refusal(const json& b) {
  auto has = [&](const char* key) { return b.contains(key); };
  // A present, non-negative integer within lo..hi inclusive: number_of_chunks of 0 or 10001 fails,
  // while 1 and 10000 pass. Negative or fractional numbers are stopped by is_unsigned before get
  // is called.
  auto uint_in = [&](const char* key, std::uint64_t lo, std::uint64_t hi) {
    if (!has(key) || !is_unsigned(b[key])) return false;
    const auto v = b[key].get<std::uint64_t>();
    return v >= lo && v <= hi;
  };
  if (!uint_in("number_of_chunks", 1, kMaxChunks)) return invalid("number_of_chunks must be 1 to 10000");
  if (!uint_in("meeting_length", 1, kMaxMeetingSeconds)) return invalid("meeting_length must be 1 to 86400 seconds");
  // Comparing a json with a string literal is simply false for non-string values, so 42 or null
  // fail here too.
  if (!has("source") || b["source"] != "desktop") return invalid("source must be \"desktop\"");
  if (!has("recorded_at") || !b["recorded_at"].is_string() || !is_date_time(b["recorded_at"].get_ref<const std::string&>()))
    return invalid("recorded_at must be an RFC 3339 date-time");
  // Optional fields are checked only when present. A title must be a string that is not blank and
  // decodes to at most 255 characters.
  if (has("title")) {
    if (!b["title"].is_string()) return invalid("title must be a string");
    const auto& t = b["title"].get_ref<const std::string&>();
    if (zelqo::utf8::is_blank(t)) return invalid("title must not be blank");
    if (zelqo::utf8::decode(t).size() > kMaxTitleChars) return invalid("title must be at most 255 characters");
  }
  if (has("user_notes")) {
    if (!b["user_notes"].is_string()) return invalid("user_notes must be a string");
    if (zelqo::utf8::is_blank(b["user_notes"].get_ref<const std::string&>()))
      return invalid("user_notes must not be blank");
  }
  // Only the type of calendar_event is checked, not its contents.
  if (has("calendar_event") && !b["calendar_event"].is_object()) return invalid("calendar_event must be an object");
  return std::nullopt;
}

// provider must be one of three exact lower-case names. A missing parameter reads as an empty
// string, which matches none of them. The two time bounds are checked for shape only, not against
// each other.
std::optional<Refusal> calendar_query_refusal(const httplib::Request& req) {
  static constexpr std::array<std::string_view, 3> kProviders = {"all", "google", "microsoft"};
  const std::string provider = req.get_param_value("provider");
  if (std::find(kProviders.begin(), kProviders.end(), provider) == kProviders.end())
    return Refusal{400, "validation_error", "provider must be all, google or microsoft"};
  if (!is_date_time(req.get_param_value("time_min")) || !is_date_time(req.get_param_value("time_max")))
    return Refusal{400, "validation_error", "time_min and time_max must be RFC 3339 date-times"};
  return std::nullopt;
}

// Works on fixed offsets: the first 19 characters must be YYYY-MM-DDTHH:MM:SS, followed by an
// optional fraction and then the zone. Requiring at least 20 characters keeps every fixed index
// read below in range.
bool is_date_time(std::string_view s) {
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  int y1, y2, month, day, hour, minute, second;
  if (!two_digits(s, 0, y1) || !two_digits(s, 2, y2) || !two_digits(s, 5, month) || !two_digits(s, 8, day) ||
      !two_digits(s, 11, hour) || !two_digits(s, 14, minute) || !two_digits(s, 17, second))
    return false;
  // The year is rebuilt from its two halves only to decide leap years. The day is checked against
  // that month's real length, so day 31 of a 30-day month fails.
  if (month < 1 || month > 12 || day < 1 || day > month_days(y1 * 100 + y2, month)) return false;
  // A second of 60 is allowed so that a leap second is accepted; hours and minutes keep their
  // usual ranges.
  if (hour > 23 || minute > 59 || second > 60) return false;
  std::size_t i = 19;
  // A '.' must be followed by at least one digit, and any number of digits is taken, so ".5" and
  // ".123456789" pass while a bare "." fails.
  if (s[i] == '.') {
    const std::size_t digits = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == digits) return false;
  }
  // Nothing left after the seconds or fraction means there is no zone, which is refused.
  if (i >= s.size()) return false;
  // Z must be the very last character.
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  int oh, om;
  // A numeric offset is exactly six characters, a sign followed by HH:MM, and it must end the
  // string: "+05:30" passes, while "+0530" and "+05:30:00" fail.
  if ((s[i] != '+' && s[i] != '-') || i + 6 != s.size() || s[i + 3] != ':' || !two_digits(s, i + 1, oh) ||
      !two_digits(s, i + 4, om))
    return false;
  return oh <= 23 && om <= 59;
}

}  // namespace standin
