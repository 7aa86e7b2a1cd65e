// The program's HTTP client over libcurl: HTTPS only, redirects never followed, whole-request
// timeouts. One `HttpClient` may be shared by many threads; each request runs on an easy handle
// of its own (handles are pooled so that connections are kept between requests).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/result.h"

namespace zelqo_desktop_lib::net {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// Every answer's body is read up to a limit: the service's API answers and the update manifest
// stay far below this one; the update archive has a larger limit of its own (per request).
inline constexpr std::uint64_t kAnswerLimit = 4ull * 1024 * 1024;
// The whole-request limit of the service's API calls.
inline constexpr std::chrono::seconds kServiceTimeout{20};

// The client header sent on every call to the service's API, and the program's user agent.
inline constexpr std::string_view kClientHeaderName = "x-zelqo-client";
std::string_view client_header_value();  // "linux/0.2.16"
std::string_view user_agent();           // "ZelqoDesktop/0.2.16 (Linux)"

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body: bytes, or a file streamed from disk (for large uploads). Neither = no body.
  std::optional<std::string> body;
  std::optional<std::filesystem::path> body_file;
  // Replaces the client's whole-request timeout for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Replaces the client's answer limit for this request.
  std::optional<std::uint64_t> answer_limit;
  // Streams the answer's body here instead of into HttpResponse::body (large downloads): each
  // chunk with the answer's status and its announced length, if any. Returning false stops the
  // transfer, which then fails (Other) with the message "the body's receiver stopped".
  std::function<bool(std::string_view chunk, long status, std::optional<std::uint64_t> total)> on_body;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // in arrival order, names as sent by the server
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  bool is_success() const { return status >= 200 && status < 300; }
};

enum class HttpErrorKind {
  Refused,   // not sent: bad scheme, unparsable URL, a header the HTTP layer refuses, unreadable body file
  Timeout,   // the whole-request (or connect) limit ran out
  Connect,   // could not resolve or connect
  Tls,       // the TLS handshake or the peer's certificate failed
  Other,     // anything else (connection dropped mid-answer, ...)
  TooLarge,  // the answer's body passed the limit (or announced a length above it); logged
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;
};

// "refused", "timeout", "connect", "tls", "other", "too large".
std::string_view error_kind_name(HttpErrorKind kind);

struct HttpClientSettings {
  // From sending until the answer's body has been read (connecting included); zero = no limit.
  std::chrono::milliseconds timeout{0};
  // A separate limit on connecting; zero = none of its own (the whole-request limit covers it).
  std::chrono::milliseconds connect_timeout{0};
  // The most bytes of an answer's body that are read, streamed or not; past it, or when the
  // answer announces a longer body, the request fails (TooLarge) before more is read.
  std::uint64_t answer_limit = kAnswerLimit;
  // Only "never" is offered: a 3xx answer is returned as it is.
  bool https_only = true;            // any other scheme fails before anything is sent
  Headers default_headers;           // sent on every request (a request's own header of the same name wins)
  std::optional<std::string> user_agent;  // none = no User-Agent header at all
  // A CA bundle trusted instead of the system's; empty = the system's store.
  std::filesystem::path ca_file;
  // Answers every request in place of the network (the fuzzers' scripted service); empty = the
  // network. The request is checked as for the network before it gets here.
  std::function<zelqo::Result<HttpResponse, HttpError>(const HttpRequest&)> scripted;
};

// https only, no redirects, no timeout, answers up to kAnswerLimit, no headers, no user agent,
// and the CA bundle named by ZELQO_CA_FILE when it is set. Start every client's settings from this.
HttpClientSettings base_settings();
// The shared service client's settings: base_settings() + 20 s per whole request, the client
// header and the user agent.
HttpClientSettings service_settings();

class HttpClient {
 public:
  // Fails (Other) when the settings cannot be used, e.g. a CA file that does not exist.
  static zelqo::Result<HttpClient, HttpError> create(HttpClientSettings settings);

  // Copies share one client (its settings and its handle pool).
  HttpClient(const HttpClient&) = default;
  HttpClient& operator=(const HttpClient&) = default;
  HttpClient(HttpClient&&) = default;
  HttpClient& operator=(HttpClient&&) = default;

  zelqo::Result<HttpResponse, HttpError> send(const HttpRequest& request) const;

  // Shorthands.
  zelqo::Result<HttpResponse, HttpError> get(const std::string& url, Headers headers = {}) const;
  zelqo::Result<HttpResponse, HttpError> post_json(const std::string& url, std::string json,
                                                   Headers headers = {}) const;

  const HttpClientSettings& settings() const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The one shared service client (20 s per whole request, no redirects, https only, the client
// header and the user agent).
zelqo::Result<HttpClient, HttpError> service_client();

// The service's API base URL without a trailing slash: ZELQO_API_BASE_URL from the environment
// when set and not empty, else the build-time setting.
std::string api_base_url();

}  // namespace zelqo_desktop_lib::net
