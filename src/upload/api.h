// The meetings API calls of the upload worker and the storage uploads, with the two failure
// classes every upload step ends in: Retry (passing; the worker tries the whole job again later)
// and Fatal (the recording waits for the person). Nothing here logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/clock.h"
#include "framework/result.h"
#include "net/http_client.h"
#include "note/session.h"

namespace zelqo {
class App;
}

namespace zelqo_desktop_lib::upload {

inline constexpr std::string_view kLogTarget = "zelqo_desktop_lib::upload";

// Request bodies and event payloads keep the key order they are built in.
using Json = nlohmann::ordered_json;

struct UploadError {
  enum class Kind : std::uint8_t { Retry = 0, Fatal = 1 };

  Kind kind = Kind::Retry;
  std::string message;  // what the pages see and "lastError" keeps

  static UploadError retry(std::string message) { return {Kind::Retry, std::move(message)}; }
  static UploadError fatal(std::string message) { return {Kind::Fatal, std::move(message)}; }
  bool is_retry() const { return kind == Kind::Retry; }
  bool operator==(const UploadError&) const = default;
};

// The debug form: the variant name and the message in parentheses and double quotes,
// e.g. Retry("Could not reach Zelqo").
std::string debug_form(const UploadError& error);
std::ostream& operator<<(std::ostream& os, const UploadError& error);

// One storage link of a meeting.
struct UploadLink {
  std::uint64_t chunk_index = 0;  // position in the recording's "chunks"
  std::string upload_url;
  bool operator==(const UploadLink&) const = default;
};

// An answer that the status rules left to the caller: its status and its body (null when the
// body is not JSON).
struct ApiAnswer {
  long status = 0;
  Json body;
};

// The texts of the calls' failures.
inline constexpr std::string_view kSignedOutMessage = "Signed out; the recording will upload after you sign in";
inline constexpr std::string_view kRefreshFailedPrefix = "Could not refresh the session: ";
inline constexpr std::string_view kUnreachableMessage = "Could not reach Zelqo";
inline constexpr std::string_view kRefusedMessage = "The recording was refused";
inline constexpr std::string_view kStorageUnreachableMessage = "Could not reach storage";

// A JSON call to the service's API with the bearer token and the client header; a 401 is
// answered by one forced refresh and a second attempt. Gives the body of a 2xx answer; any other
// status is a Retry or Fatal (refusal_message when the status rules leave it).
zelqo::Result<Json, UploadError> api_call(zelqo::App& app, const net::HttpClient& client, zelqo::Clock& clock,
                                          std::string_view method, std::string_view path, const Json& body);

// The same call, but every answer the status rules leave (all 2xx among them) comes back with
// its status. A null body sends no body and no Content-Type (the DELETE request).
zelqo::Result<ApiAnswer, UploadError> api_call_with_status(zelqo::App& app, const net::HttpClient& client,
                                                           zelqo::Clock& clock, std::string_view method,
                                                           std::string_view path, const Json& body);

// 429 and 401/5xx give their class; anything else is left to the caller (none).
std::optional<UploadError> classify_api_status(long status, const Json& body);

// "/error/message" (or, when nothing is there and the body is an object, "message"): its first
// 300 characters when it is a string, else "The recording was refused".
std::string refusal_message(const Json& body);

enum class ReuploadVerdict { GoOn, MeetingGone };
// The answer to a re-request of upload links: 2xx go on; 404 or 409 "audio_discarded": the
// meeting is gone; anything else Fatal with refusal_message.
zelqo::Result<ReuploadVerdict, UploadError> classify_reupload_answer(long status, const Json& body);

// PUT to a storage link, without a bearer token or the client header. 409, or a refusal whose
// body holds "already exists" or "Duplicate", counts as stored.
zelqo::Status<UploadError> put_to_storage(const net::HttpClient& client, const std::string& url,
                                          const std::string& content_type, std::string bytes);
// The same with the body streamed from a file (chunks and attachments are not held in memory).
// The caller checks that the file can be read; one that vanishes meanwhile is a Retry.
zelqo::Status<UploadError> put_file_to_storage(const net::HttpClient& client, const std::string& url,
                                               const std::string& content_type, const std::filesystem::path& file);

// {"chunk_index": non-negative integer, "upload_url": string}, or none.
std::optional<UploadLink> parse_upload_link(const Json& value);
// The answer's "upload_urls" elements that parse, in order; empty when there is no such array.
std::vector<UploadLink> parse_upload_links(const Json& answer);

// 0 .. count-1 without the uploaded ones, ascending.
std::vector<std::uint64_t> missing_chunk_indices(const std::vector<std::uint64_t>& uploaded, std::uint64_t count);
// The value of "chunk_indices".
Json chunk_indices_json(const std::vector<std::uint64_t>& indices);
// The array's non-negative integers in order; other elements (and a non-array) give nothing.
std::vector<std::uint64_t> json_u64_list(const Json& value);

// The request with the header added; a name or value the HTTP layer refuses makes the request
// fail when it is sent.
net::HttpRequest insert_header(net::HttpRequest request, std::string name, std::string value);

// The standard short description of an I/O error's kind ("entity not found",
// "permission denied", ...), from an error number.
std::string_view io_error_kind_text(int errnum);
// Fatal "The recording's files could not be read (" + the kind's description + ")".
UploadError file_read_failure(int errnum);
UploadError file_read_failure(const std::error_code& error);
UploadError file_read_failure(const note::IoError& error);
// Retry "The recording could not be saved (" + the kind's description + ")": a record that could
// not be written (a full disk) is tried again.
UploadError save_failure(const note::IoError& error);


// The path segment form of an id the service handed out (unreserved characters kept, every
// other byte percent-encoded), so that an id can never change the path it is put into.
std::string path_segment(std::string_view id);

}  // namespace zelqo_desktop_lib::upload
