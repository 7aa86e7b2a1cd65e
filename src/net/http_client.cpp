/*
 * Sends HTTP requests through libcurl easy handles, with checks before anything goes out. `create`
 * checks the settings and builds one shared `Impl` holding them and a mutex-guarded pool of
 * handles; copies of the client share that `Impl`. `send` checks the URL, method, headers and body
 * file. It then either hands the request to the scripted answerer or takes a pooled handle and
 * sets its options. The body goes through `BodySink` and `on_body`, and the headers through
 * `on_header`. After the transfer it clears the handle's pointers into its own frame, returns the
 * handle to the pool and maps curl's result to an `HttpError`.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "framework_core/log.h"
#include "platform/system.h"

namespace zelqo_desktop_lib::net {

namespace {

// Handles given back while the pool already holds this many are destroyed by their `unique_ptr`
// instead of being kept.
constexpr std::size_t kPoolMax = 8;
constexpr std::string_view kLogTarget = "zelqo_desktop_lib::net";

// `curl_global_init` must run once before any handle is made; `call_once` makes that hold even
// when clients are created on several threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII case-insensitive equality, so "Content-Type" equals "content-type". The size check comes
// first so that `std::equal` never reads past the end of `b`.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// RFC 9110 token characters.
bool valid_header_name(std::string_view name) {
  // A method or header name needs at least one token character.
  if (name.empty()) return false;
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

// No line breaks or NULs: a value must not be able to start another header.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

HttpError refused(std::string message) { return HttpError{HttpErrorKind::Refused, std::move(message)}; }

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Where an answer's body goes: into the response, or to the request's receiver; never more than
// `limit` bytes.
struct BodySink {
  CURL* handle;
  std::string* into;
  const std::function<bool(std::string_view, long, std::optional<std::uint64_t>)>* stream;
  std::uint64_t limit;
  std::uint64_t received = 0;
  bool stopped = false;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<BodySink*>(user);
  const size_t length = size * n;
  // `received` only grows when a chunk fits, so `limit - received` cannot wrap. Example: limit 10,
  // received 8, a chunk of 3 gives 3 > 2, which sets too_large. With a limit of 0, the first
  // non-empty chunk fails here.
  if (length > s->limit - s->received) {
    s->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  s->received += length;
  // `stream` points at the request's `on_body`; an empty function means the body is buffered into
  // the response.
  if (!*s->stream) {
    s->into->append(data, length);
    return length;
  }
  // The status and announced length are read again for every chunk; curl gives -1 when no length
  // was announced, which becomes an empty `total`.
  long status = 0;
  curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t announced = -1;
  curl_easy_getinfo(s->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  std::optional<std::uint64_t> total;
  if (announced >= 0) total = static_cast<std::uint64_t>(announced);
  if (!(*s->stream)(std::string_view(data, length), status, total)) {
    s->stopped = true;
    return 0;  // curl ends the transfer with a write error
  }
  return length;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a new set of headers. The blank line that ends the headers has no colon
  // and is skipped. Returning the full size every time tells curl to carry on.
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new answer (after a 100 Continue): keep only the last one's headers
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // The name is kept as the server sent it; `HttpResponse::header` matches it without regard to
    // case and returns the first match.
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t on_read(char* buffer, size_t size, size_t n, void* user) {
  auto* f = static_cast<std::FILE*>(user);
  size_t got = std::fread(buffer, 1, size * n, f);
  // A short read at end of file returns 0, which curl takes as the end of the body; only a stream
  // error aborts the upload.
  if (got == 0 && std::ferror(f)) return CURL_READFUNC_ABORT;
  return got;
}

// Maps curl's result to a kind: URL and argument problems count as Refused, and anything not
// listed is Other.
HttpErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpErrorKind::Refused;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpErrorKind::Tls;
    default:
      return HttpErrorKind::Other;
  }
}

// An unset variable and one set to the empty string both give the empty string.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

struct HttpClient::Impl {
  HttpClientSettings settings;
  std::mutex pool_mutex;  // guards pool
  std::vector<EasyHandle> pool;

  // `curl_easy_reset` clears the options left by the previous request but keeps the handle's live
  // connections and caches. The lock is released before `curl_easy_init`, whose null result `send`
  // checks.
  EasyHandle take() {
    {
      std::lock_guard lock(pool_mutex);
      if (!pool.empty()) {
        EasyHandle h = std::move(pool.back());
        pool.pop_back();
        curl_easy_reset(h.get());
        return h;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  // When the pool is full, `h` goes out of scope here and its handle is cleaned up.
  void give_back(EasyHandle h) {
    std::lock_guard lock(pool_mutex);
    if (pool.size() < kPoolMax) pool.push_back(std::move(h));
  }
};

// A function-local static is built once, on first call, even with several threads calling.
std::string_view client_header_value() {
  static const std::string value = platform::platform_name() + "/" + ZELQO_BUILD_VERSION;
  return value;
}

std::string_view user_agent() {
  static const std::string value =
      std::string("ZelqoDesktop/") + ZELQO_BUILD_VERSION + " (" + platform::platform_display_name() + ")";
  return value;
}

std::string_view error_kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Refused: return "refused";
    case HttpErrorKind::Timeout: return "timeout";
    case HttpErrorKind::Connect: return "connect";
    case HttpErrorKind::Tls: return "tls";
    case HttpErrorKind::Other: return "other";
    case HttpErrorKind::TooLarge: return "too large";
  }
  // Reached only for a value outside the listed enumerators.
  return "other";
}

// A linear scan in arrival order, so a repeated header yields its first value.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

HttpClientSettings base_settings() {
  HttpClientSettings s;
  s.ca_file = env_or_empty("ZELQO_CA_FILE");
  return s;
}

HttpClientSettings service_settings() {
  HttpClientSettings s = base_settings();
  s.timeout = kServiceTimeout;
  s.default_headers.emplace_back(std::string(kClientHeaderName), std::string(client_header_value()));
  s.user_agent = std::string(user_agent());
  return s;
}

// Every check runs before any `Impl` exists, so a refused setting leaves nothing behind.
zelqo::Result<HttpClient, HttpError> HttpClient::create(HttpClientSettings settings) {
  global_init();
  if (!settings.ca_file.empty()) {
    std::error_code ec;
    // The `error_code` overload turns a missing or unreadable path into false instead of an
    // exception.
    if (!std::filesystem::is_regular_file(settings.ca_file, ec))
      return zelqo::err(HttpError{HttpErrorKind::Other, "CA file not found: " + settings.ca_file.string()});
  }
  for (const auto& [name, value] : settings.default_headers)
    if (!valid_header_name(name) || !valid_header_value(value))
      return zelqo::err(HttpError{HttpErrorKind::Other, "invalid default header"});
  if (settings.user_agent && !valid_header_value(*settings.user_agent))
    return zelqo::err(HttpError{HttpErrorKind::Other, "invalid user agent"});
  auto impl = std::make_shared<Impl>();
  impl->settings = std::move(settings);
  // The first handle is made now, so a curl layer that cannot start fails `create` instead of the
  // first request. That handle also seeds the pool.
  EasyHandle probe(curl_easy_init());
  if (!probe) return zelqo::err(HttpError{HttpErrorKind::Other, "could not start the HTTP layer"});
  impl->pool.push_back(std::move(probe));
  return HttpClient(std::move(impl));
}

const HttpClientSettings& HttpClient::settings() const { return impl_->settings; }

zelqo::Result<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  const HttpClientSettings& s = impl_->settings;

  // Refuse before anything is sent: the URL must parse and, for an https-only client, be https.
  std::string host;
  {
    // The URL is parsed by curl's own parser, so a URL refused here is never handed to a handle.
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
      return zelqo::err(refused("invalid URL"));
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
      return zelqo::err(refused("invalid URL"));
    std::string scheme_text(scheme);
    curl_free(scheme);
    if (s.https_only && scheme_text != "https") return zelqo::err(refused("scheme not allowed: " + scheme_text));
    char* host_part = nullptr;
    // The host is used only in the too-large log line; when it cannot be read, it stays empty.
    if (curl_url_get(url.get(), CURLUPART_HOST, &host_part, 0) == CURLUE_OK && host_part) host = host_part;
    curl_free(host_part);
  }
  // Requiring a token keeps spaces and line breaks out of the request line.
  if (request.method.empty() || !valid_header_name(request.method)) return zelqo::err(refused("invalid method"));

  // Headers: the request's own win over the defaults of the same name.
  Headers merged;
  // Example: a default `x-zelqo-client` and a request header `X-Zelqo-Client` produce only the
  // request's header.
  for (const auto& h : s.default_headers) {
    bool overridden = std::any_of(request.headers.begin(), request.headers.end(),
                                  [&](const Header& r) { return iequals(r.first, h.first); });
    if (!overridden) merged.push_back(h);
  }
  merged.insert(merged.end(), request.headers.begin(), request.headers.end());
  Slist list;
  // When the list is empty, `curl_slist_append` returns a new head; otherwise it returns the same
  // head. Releasing and then resetting keeps exactly one owner. On failure it returns null and the
  // old list is left intact.
  auto append = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  bool has_content_type = false;
  for (const auto& [name, value] : merged) {
    if (!valid_header_name(name) || !valid_header_value(value))
      return zelqo::err(refused("invalid header: " + name));
    if (iequals(name, "content-type")) has_content_type = true;
    // "Name;" is curl's way to send a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return zelqo::err(HttpError{HttpErrorKind::Other, "out of memory"});
  }
  // Send exactly the caller's headers: no implicit form content type, no 100-continue round trip.
  if (!has_content_type) append("Content-Type:");
  append("Expect:");

  std::unique_ptr<std::FILE, FileCloser> file;
  curl_off_t file_size = 0;
  // The size is taken before opening so that curl can announce the upload's length.
  if (request.body_file) {
    std::error_code ec;
    auto size = std::filesystem::file_size(*request.body_file, ec);
    if (ec) return zelqo::err(refused("cannot read the body file: " + ec.message()));
    file.reset(std::fopen(request.body_file->c_str(), "rb"));
    if (!file) return zelqo::err(refused("cannot open the body file"));
    file_size = static_cast<curl_off_t>(size);
  }

  // The scripted answerer sees only requests that passed every check above; no handle is taken for
  // it.
  if (s.scripted) return s.scripted(request);

  EasyHandle handle = impl_->take();
  if (!handle) return zelqo::err(HttpError{HttpErrorKind::Other, "could not start a request"});
  CURL* h = handle.get();

  HttpResponse response;
  // The buffer lives in this frame, which is why it is detached from the handle after the
  // transfer.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // Stops libcurl from using signals, which would not be per-thread when handles run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Never file://, ftp:// and the like, even for a client that allows plain http.
  const char* protocols = s.https_only ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // A 3xx answer comes back as an ordinary response.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Example: a request timeout of 5000 ms replaces the service client's 20 s; a value of 0 gives
  // curl no limit.
  auto timeout = request.timeout.value_or(s.timeout);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  if (s.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, s.user_agent->c_str());
  if (!s.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));  // that bundle alone, not the system's folder too
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  const std::uint64_t limit = request.answer_limit.value_or(s.answer_limit);
  // The sink points at `response.body` and `request.on_body`, and both outlive
  // `curl_easy_perform`.
  BodySink sink{h, &response.body, &request.on_body, limit};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // An announced length above the limit fails before the body is read (0 would mean no limit).
  if (limit > 0) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

  const std::string& method = request.method;
  // With a body file, UPLOAD streams it through `on_read`, and CUSTOMREQUEST then sets the verb.
  // With bytes, POST sends them at their exact size, so NUL bytes are kept. curl does not copy
  // `POSTFIELDS`, so `request.body` must stay alive through the transfer, as it does here.
  if (file) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, file.get());
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, file_size);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (request.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // HEAD is sent with NOBODY, so curl does not wait for a body.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    // A bodiless POST still sends an empty body of length 0.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  long status = 0;
  // Read before the handle goes back; it stays 0 when no answer arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  // The handle goes back even after a failure, because `take` resets it before the next use.
  impl_->give_back(std::move(handle));

  // Order matters: `on_body` refusing a chunk shows up as a write error, so its flags are checked
  // before curl's code. Example: limit 4 MiB and an announced 5 MiB gives CURLE_FILESIZE_EXCEEDED,
  // so the result is TooLarge with a warning naming the host and method.
  if (code != CURLE_OK && (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)) {
    std::string message = "the answer passed the limit of " + std::to_string(limit) + " bytes";
    zelqo::log::warn(kLogTarget, "net: the answer from " + host + " to " + method + " passed the limit of " +
                                     std::to_string(limit) + " bytes; the request was stopped");
    return zelqo::err(HttpError{HttpErrorKind::TooLarge, std::move(message)});
  }
  if (code != CURLE_OK && sink.stopped) return zelqo::err(HttpError{HttpErrorKind::Other, "the body's receiver stopped"});
  if (code != CURLE_OK) {
    // The error buffer's text is more specific than `curl_easy_strerror`, so it is preferred when
    // curl filled it.
    std::string message = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    return zelqo::err(HttpError{classify(code), std::move(message)});
  }
  response.status = status;
  return response;
}

zelqo::Result<HttpResponse, HttpError> HttpClient::get(const std::string& url, Headers headers) const {
  HttpRequest r;
  r.url = url;
  r.headers = std::move(headers);
  return send(r);
}

zelqo::Result<HttpResponse, HttpError> HttpClient::post_json(const std::string& url, std::string json,
                                                             Headers headers) const {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = std::move(headers);
  // The JSON content type is added after the caller's headers.
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(json);
  return send(r);
}

zelqo::Result<HttpClient, HttpError> service_client() { return HttpClient::create(service_settings()); }

std::string api_base_url() {
  std::string base = env_or_empty("ZELQO_API_BASE_URL");
  if (base.empty()) base = ZELQO_BUILD_API_BASE_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace zelqo_desktop_lib::net
