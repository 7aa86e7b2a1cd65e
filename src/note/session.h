// The record of one recording (`session.json`) and its exact text forms.
//
// The file is the pretty form, the pages get the compact form; both keep the keys in the
// order of the struct below and always write all of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "framework/result.h"

namespace zelqo_desktop_lib::note {

// An I/O failure of the store: a kind and the message (the system's or ours).
enum class IoErrorKind { NotFound, InvalidInput, InvalidData, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
};

// A failure built from errno (or an explicit error number).
IoError io_error_from_errno(int errnum, std::string_view context = {});

// Stored as the word; the numeric codes are the enumerator values.
enum class SessionStatus : std::uint8_t {
  Recording = 0,
  Interrupted = 1,
  Stopped = 2,
  Ready = 3,
  Uploading = 4,
  Uploaded = 5,
  Failed = 6,
};

std::string_view status_word(SessionStatus status);
std::optional<SessionStatus> parse_status_word(std::string_view word);

struct LocalAttachment {
  std::string id;
  std::string name;
  std::string file;  // name of the copy inside the recording's "attachments" folder
  std::uint64_t size_bytes = 0;
  std::string content_type;
  std::optional<std::string> remote_id;
  bool uploaded = false;

  bool operator==(const LocalAttachment&) const = default;
};

struct Session {
  std::string id;
  SessionStatus status = SessionStatus::Recording;
  std::string started_at;  // YYYY-MM-DDTHH:MM:SSZ as written; never parsed
  double duration_seconds = 0.0;
  std::optional<std::string> title;
  std::optional<std::string> folder_id;
  std::optional<std::string> user_notes;
  std::vector<std::string> chunks;
  std::optional<std::string> meeting_id;
  std::vector<std::uint64_t> uploaded_chunks;
  std::optional<std::string> last_error;
  // Keys in ascending byte order, as it is stored and sent; never a JSON null.
  std::optional<nlohmann::json> calendar_event;
  std::vector<LocalAttachment> attachments;

  bool operator==(const Session&) const = default;
};

// The deepest calendar event a record can hold and still be read back: the record's own object
// is one of the levels the reader takes.
inline constexpr std::size_t kMaxCalendarEventDepth = zelqo::kMaxJsonDepth - 1;

// The bytes of `session.json`: two-space pretty form, no final line break.
std::string session_file_text(const Session& session);
// The compact form the recorder commands answer with.
std::string session_json(const Session& session);
// The same record as a JSON value with its keys in order (for answers built as values).
nlohmann::ordered_json session_value(const Session& session);

// Reads a record from either text form. Unknown keys are skipped; a repeated field, a missing
// required field, a wrong type or text after the object fails with InvalidData.
zelqo::Result<Session, IoError> parse_session(std::string_view text);

// "Ryu style" shortest round-trip text of a double: 0.0, 12.5, 1e16, 1e-7, -0.0.
// Only finite values; the callers write null otherwise.
std::string format_f64(double value);

}  // namespace zelqo_desktop_lib::note
