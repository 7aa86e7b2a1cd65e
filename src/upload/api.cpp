/*
 * Talks to the service's API and to storage for uploads. send_api attaches the client header and a
 * bearer token and retries once with a refreshed token after a 401. api_call and
 * api_call_with_status then sort the answer into a body, a retryable error or a fatal one. Storage
 * PUTs, from memory or from a file, are judged separately and count duplicates as success. The
 * rest parses upload links and chunk index lists, maps errno values and store errors to short kind
 * texts for read and save failures, and percent-encodes ids for URL paths.
 */
#include "upload/api.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "auth/auth_error.h"
#include "auth/auth_state.h"
#include "base/utf8.h"
#include "framework/app.h"

namespace zelqo_desktop_lib::upload {

namespace {

// Upper bound on the length of the service message passed on, applied through utf8::first_chars.
constexpr std::size_t kMessageChars = 300;

// The body of an answer; text that is not JSON counts as null.
Json parse_body(const std::string& text) {
  // With exceptions off, malformed text gives a discarded value instead of throwing; empty text is
  // discarded too and so becomes null.
  Json v = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Json(nullptr);
  return v;
}

// Compact JSON that never throws on text that is not UTF-8.
std::string dump_body(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The value at body/<outer>/<inner> when both levels are objects.
const Json* member(const Json& body, std::string_view outer, std::string_view inner) {
  if (!body.is_object()) return nullptr;
  auto o = body.find(outer);
  // Any level that is missing or not an object gives null, so callers only need to test the
  // pointer.
  if (o == body.end() || !o->is_object()) return nullptr;
  auto i = o->find(inner);
  if (i == o->end()) return nullptr;
  return &*i;
}

// "/error/message", or the top-level "message" when nothing is at that pointer.
const Json* error_message_value(const Json& body) {
  // An error.message that exists but is not a string still takes precedence over the top-level
  // message; shown_message then rejects it.
  if (const Json* m = member(body, "error", "message")) return m;
  if (!body.is_object()) return nullptr;
  auto it = body.find("message");
  return it == body.end() ? nullptr : &*it;
}

// The service's message as the person sees it; a blank one would show an error without words.
std::optional<std::string> shown_message(const Json& body) {
  const Json* m = error_message_value(body);
  if (!m || !m->is_string()) return std::nullopt;
  const auto& text = m->get_ref<const std::string&>();
  // Only space, tab, CR and LF count as blank; any other character keeps the message.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return std::string(zelqo::utf8::first_chars(text, kMessageChars));
}

bool error_code_is(const Json& body, std::string_view code) {
  const Json* c = member(body, "error", "code");
  // A code that is not a string never matches.
  return c && c->is_string() && c->get_ref<const std::string&>() == code;
}

std::string status_text(long status) { return std::to_string(status); }

// The shared steps of both calls: token, headers, one retry after a 401. Gives the answer that
// came last (its status not yet judged).
zelqo::Result<ApiAnswer, UploadError> send_api(zelqo::App& app, const net::HttpClient& client, zelqo::Clock& clock,
                                               std::string_view method, std::string_view path, const Json* body) {
  // Without auth state the call fails as signed out before any request is sent.
  auto auth_state = app.try_state<auth::AuthState>();
  if (!auth_state) return zelqo::err(UploadError::retry(std::string(kSignedOutMessage)));
  // Attempt 1 uses the current token; attempt 2 happens only after a 401 and forces a refresh. A
  // refresh error becomes a retry error prefixed with kRefreshFailedPrefix, and a token result
  // holding no value means signed out.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto token = attempt == 1 ? auth::valid_access_token(*auth_state, clock)
                              : auth::refresh_access_token(*auth_state, clock);
    if (!token)
      return zelqo::err(
          UploadError::retry(std::string(kRefreshFailedPrefix) + auth::auth_error_message(token.error())));
    if (!token->has_value()) return zelqo::err(UploadError::retry(std::string(kSignedOutMessage)));

    net::HttpRequest request;
    request.method = std::string(method);
    request.url = auth::api_url(path);
    // The worker's client allows the long time of a chunk's upload; an API call needs no more
    // than any other call to the service.
    request.timeout = net::kServiceTimeout;
    // The request is rebuilt on every attempt, so the second one carries the refreshed token.
    request = insert_header(std::move(request), "X-Zelqo-Client", std::string(net::client_header_value()));
    request = insert_header(std::move(request), "Authorization", "Bearer " + **token);
    // A null body pointer sends neither a body nor a Content-Type.
    if (body) {
      request = insert_header(std::move(request), "Content-Type", "application/json");
      request.body = dump_body(*body);
    }
    auto answer = client.send(request);
    // A failure with no response at all is retryable by the caller but not retried here.
    if (!answer) return zelqo::err(UploadError::retry(std::string(kUnreachableMessage)));
    // A 401 on the second attempt is returned like any other answer, for the callers to classify.
    if (answer->status == 401 && attempt == 1) continue;
    return ApiAnswer{answer->status, parse_body(answer->body)};
  }
  // Not reached: the second attempt always returns.
  return zelqo::err(UploadError::retry("Zelqo answered 401"));
}

zelqo::Status<UploadError> judge_storage_answer(const zelqo::Result<net::HttpResponse, net::HttpError>& answer) {
  if (!answer) return zelqo::err(UploadError::retry(std::string(kStorageUnreachableMessage)));
  const long status = answer->status;
  if (status >= 200 && status <= 299) return zelqo::ok_unit();
  // The texts searched for are ASCII, so the raw bytes give the same answer as the decoded text.
  const std::string& text = answer->body;
  // A conflict or a duplicate-object text counts as success, so re-sending a file that storage
  // already holds does not fail. The text test applies at any status, so a 403 whose body says
  // "already exists" also succeeds.
  if (status == 409 || text.find("already exists") != std::string::npos || text.find("Duplicate") != std::string::npos)
    return zelqo::ok_unit();
  // 429 and 5xx are named by status; every other status is also retryable but worded as a refusal.
  if (status == 429 || (status >= 500 && status <= 599))
    return zelqo::err(UploadError::retry("Storage answered " + status_text(status)));
  return zelqo::err(UploadError::retry("Storage refused the file (" + status_text(status) + ")"));
}

}  // namespace

std::string debug_form(const UploadError& error) {
  std::string out = error.kind == UploadError::Kind::Retry ? "Retry(\"" : "Fatal(\"";
  for (unsigned char c : error.message) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

std::ostream& operator<<(std::ostream& os, const UploadError& error) { return os << debug_form(error); }

zelqo::Result<Json, UploadError> api_call(zelqo::App& app, const net::HttpClient& client, zelqo::Clock& clock,
                                          std::string_view method, std::string_view path, const Json& body) {
  ZELQO_TRY(auto answer, send_api(app, client, clock, method, path, &body));
  // A 2xx answer returns the parsed body, which is null when the text was not JSON.
  if (answer.status >= 200 && answer.status <= 299) return std::move(answer.body);
  if (auto e = classify_api_status(answer.status, answer.body)) return zelqo::err(std::move(*e));
  // Statuses that classify_api_status leaves alone become fatal, with the service's message or
  // kRefusedMessage.
  return zelqo::err(UploadError::fatal(refusal_message(answer.body)));
}

zelqo::Result<ApiAnswer, UploadError> api_call_with_status(zelqo::App& app, const net::HttpClient& client,
                                                           zelqo::Clock& clock, std::string_view method,
                                                           std::string_view path, const Json& body) {
  // A null JSON body means no request body at all, whereas api_call always sends its body, even a
  // null one.
  ZELQO_TRY(auto answer, send_api(app, client, clock, method, path, body.is_null() ? nullptr : &body));
  if (auto e = classify_api_status(answer.status, answer.body)) return zelqo::err(std::move(*e));
  // Both 2xx answers and other non-retryable statuses come back as answers, for the caller to
  // judge by status.
  return answer;
}

std::optional<UploadError> classify_api_status(long status, const Json& body) {
  // A 429 with the code feature_limit_reached is fatal; other 429s are retryable and use the
  // service's message when it has one.
  if (status == 429) {
    if (error_code_is(body, "feature_limit_reached")) return UploadError::fatal(refusal_message(body));
    if (auto m = shown_message(body)) return UploadError::retry(*m);
    return UploadError::retry("Zelqo answered 429");
  }
  // A 401 reaching this point survived the refresh retry in send_api. Every status from 500 up is
  // retryable, and anything else is left to the caller.
  if (status == 401 || status >= 500) return UploadError::retry("Zelqo answered " + status_text(status));
  return std::nullopt;
}

std::string refusal_message(const Json& body) { return shown_message(body).value_or(std::string(kRefusedMessage)); }

zelqo::Result<ReuploadVerdict, UploadError> classify_reupload_answer(long status, const Json& body) {
  if (status >= 200 && status <= 299) return ReuploadVerdict::GoOn;
  // A 404, or a 409 with the code audio_discarded, means the meeting is gone. Any other non-2xx
  // answer is fatal, including a 409 with a different code.
  if (status == 404 || (status == 409 && error_code_is(body, "audio_discarded"))) return ReuploadVerdict::MeetingGone;
  return zelqo::err(UploadError::fatal(refusal_message(body)));
}

zelqo::Status<UploadError> put_to_storage(const net::HttpClient& client, const std::string& url,
                                          const std::string& content_type, std::string bytes) {
  net::HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request = insert_header(std::move(request), "Content-Type", content_type);
  request.body = std::move(bytes);
  return judge_storage_answer(client.send(request));
}

zelqo::Status<UploadError> put_file_to_storage(const net::HttpClient& client, const std::string& url,
                                               const std::string& content_type, const std::filesystem::path& file) {
  net::HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request = insert_header(std::move(request), "Content-Type", content_type);
  // The file is named in body_file rather than loaded into memory here.
  request.body_file = file;
  return judge_storage_answer(client.send(request));
}

// chunk_index must be a non-negative integer, signed or unsigned in JSON, and upload_url must be a
// string; anything else, a float index included, drops the entry.
std::optional<UploadLink> parse_upload_link(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto index = value.find("chunk_index");
  auto url = value.find("upload_url");
  if (index == value.end() || url == value.end() || !url->is_string()) return std::nullopt;
  if (index->is_number_unsigned()) return UploadLink{index->get<std::uint64_t>(), url->get<std::string>()};
  if (index->is_number_integer() && index->get<std::int64_t>() >= 0)
    return UploadLink{static_cast<std::uint64_t>(index->get<std::int64_t>()), url->get<std::string>()};
  return std::nullopt;
}

// Malformed entries are skipped rather than failing the whole list, so the result may be shorter
// than upload_urls.
std::vector<UploadLink> parse_upload_links(const Json& answer) {
  std::vector<UploadLink> out;
  if (!answer.is_object()) return out;
  auto urls = answer.find("upload_urls");
  if (urls == answer.end() || !urls->is_array()) return out;
  for (const auto& element : *urls)
    if (auto link = parse_upload_link(element)) out.push_back(std::move(*link));
  return out;
}

// Example: uploaded {0, 2, 2, 7} with count 4 gives {1, 3}; duplicates and indices at or past
// count are ignored.
std::vector<std::uint64_t> missing_chunk_indices(const std::vector<std::uint64_t>& uploaded, std::uint64_t count) {
  std::set<std::uint64_t> have(uploaded.begin(), uploaded.end());
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < count; ++i)
    if (!have.count(i)) out.push_back(i);
  return out;
}

Json chunk_indices_json(const std::vector<std::uint64_t>& indices) {
  Json out = Json::array();
  for (auto i : indices) out.push_back(i);
  return out;
}

// Non-integer and negative entries are dropped without notice.
std::vector<std::uint64_t> json_u64_list(const Json& value) {
  std::vector<std::uint64_t> out;
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    if (v.is_number_unsigned())
      out.push_back(v.get<std::uint64_t>());
    else if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
      out.push_back(static_cast<std::uint64_t>(v.get<std::int64_t>()));
  }
  return out;
}

net::HttpRequest insert_header(net::HttpRequest request, std::string name, std::string value) {
  request.headers.emplace_back(std::move(name), std::move(value));
  return request;
}

// Any number not listed, including 0, gives "uncategorized error".
std::string_view io_error_kind_text(int errnum) {
  switch (errnum) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset";
    case EHOSTUNREACH: return "host unreachable";
    case ENETUNREACH: return "network unreachable";
    case ECONNABORTED: return "connection aborted";
    case ENOTCONN: return "not connected";
    case EADDRINUSE: return "address in use";
    case EADDRNOTAVAIL: return "address not available";
    case ENETDOWN: return "network down";
    case EPIPE: return "broken pipe";
    case EEXIST: return "entity already exists";
    case EAGAIN: return "operation would block";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOTEMPTY: return "directory not empty";
    case EROFS: return "read-only filesystem or storage medium";
    case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
#ifdef ESTALE  // POSIX's, not every C library's
    case ESTALE: return "stale network file handle";
#endif
    case EINVAL: return "invalid input parameter";
    case ETIMEDOUT: return "timed out";
    case ENOSPC: return "no storage space";
    case ESPIPE: return "seek on unseekable file";
#ifdef EDQUOT
    case EDQUOT: return "filesystem quota exceeded";
#endif
    case EFBIG: return "file too large";
    case EBUSY: return "resource busy";
    case ETXTBSY: return "executable file busy";
    case EDEADLK: return "deadlock";
    case EXDEV: return "cross-device link or rename";
    case EMLINK: return "too many links";
    case ENAMETOOLONG: return "invalid filename";
    case E2BIG: return "argument list too long";
    case EINTR: return "operation interrupted";
    case ENOSYS: return "unsupported";
    case ENOMEM: return "out of memory";
    default: return "uncategorized error";
  }
}

namespace {
UploadError read_failure_with(std::string_view kind) {
  return UploadError::fatal("The recording's files could not be read (" + std::string(kind) + ")");
}
}  // namespace

UploadError file_read_failure(int errnum) { return read_failure_with(io_error_kind_text(errnum)); }

// Only generic-category and system-category codes are mapped by number, since other categories
// give their numbers other meanings.
UploadError file_read_failure(const std::error_code& error) {
  if (error.category() == std::generic_category() || error.category() == std::system_category())
    return file_read_failure(error.value());
  return read_failure_with("other error");
}

namespace {
std::string_view store_error_kind_text(const note::IoError& error) {
  // Kinds with a fixed meaning map directly; only Other is looked up from its message text.
  switch (error.kind) {
    case note::IoErrorKind::NotFound: return "entity not found";
    case note::IoErrorKind::InvalidInput: return "invalid input parameter";
    case note::IoErrorKind::InvalidData: return "invalid data";
    case note::IoErrorKind::Other: break;
  }
  // The store's errors carry the system's text rather than the number: find the number whose
  // text ends the message (a context may stand before it).
  for (int e = 1; e < 134; ++e) {
    const char* text = std::strerror(e);
    if (!text) continue;
    const std::size_t n = std::strlen(text);
    const std::string& m = error.message;
    // The strerror text must end the message and either be all of it or follow ": ". So "open x: "
    // followed by ENOENT's text matches, while the same text with extra characters after it does
    // not. The first matching number in ascending order wins.
    if (n > 0 && m.size() >= n && m.compare(m.size() - n, n, text) == 0 &&
        (m.size() == n || (m.size() >= n + 2 && m.compare(m.size() - n - 2, 2, ": ") == 0)))
      return io_error_kind_text(e);
  }
  return "other error";
}
}  // namespace

UploadError file_read_failure(const note::IoError& error) { return read_failure_with(store_error_kind_text(error)); }

// Save failures are retryable, unlike read failures, which are fatal.
UploadError save_failure(const note::IoError& error) {
  return UploadError::retry("The recording could not be saved (" + std::string(store_error_kind_text(error)) + ")");
}

// Percent-encodes every byte outside A to Z, a to z, 0 to 9, '-', '_' and '~' with uppercase hex,
// one byte at a time. A space becomes %20 and a UTF-8 é becomes %C3%A9, and '/' is encoded too, so
// the id stays a single path segment.
std::string path_segment(std::string_view id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

}  // namespace zelqo_desktop_lib::upload
