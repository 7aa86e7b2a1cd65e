// What the service refuses in its strict form (the default): the checks that every API call,
// every storage upload and some routes' bodies must pass, each as the error answer to send.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace httplib {
struct Request;
}

namespace standin {

// An error answer: the status and the "error" object's code and message.
struct Refusal {
  int status = 400;
  std::string code;
  std::string message;
};

// The kinds of route the checks tell apart.
enum class RouteKind {
  Api,       // the service's API: needs the client header; a body must be JSON
  Storage,   // an upload link: the link is the only authorisation
  Download,  // the update host: no rules
};

// The route name's kind ("storage", "manifest" and "download" are not API routes).
RouteKind route_kind(std::string_view route);

// The refusal of a request by the rules every route of its kind shares, or none.
std::optional<Refusal> request_refusal(RouteKind kind, const httplib::Request& req);

// The refusal of a create-meeting body by the ranges of its fields, or none.
std::optional<Refusal> meeting_body_refusal(const nlohmann::json& body);

// The refusal of a calendar query ("provider", "time_min", "time_max"), or none.
std::optional<Refusal> calendar_query_refusal(const httplib::Request& req);

// An RFC 3339 date-time: "T", "t" or a blank between date and time, an optional fraction and
// a required "Z", "z" or numeric offset; the day must exist in its month.
bool is_date_time(std::string_view text);

}  // namespace standin
