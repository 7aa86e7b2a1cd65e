// The draft of a recording as the pages see it: the answer of the draft commands and the
// payload of "recorder://draft".
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "framework/result.h"
#include "note/session.h"
#include "recorder/errors.h"

namespace zelqo {
class App;
}

namespace zelqo_desktop_lib::recorder {

// {"sessionId","startedAt","title","folderId","userNotes","calendarEvent","attachments","origin"}
// in this order; "userNotes" is "" when the record has none; each attachment is
// {"id","name","sizeBytes","contentType"}; "origin" is the label of the window whose change
// caused it, else null.
nlohmann::ordered_json draft_from_session(const note::Session& session,
                                          const std::optional<std::string>& origin = std::nullopt);

// Sends "recorder://draft" to every window; a failure to emit is ignored.
void emit_draft(zelqo::App& app, const note::Session& session,
                const std::optional<std::string>& origin = std::nullopt);

class RecorderState;

// The recording named by the id, or the running one without an id (not_recording when none
// runs); not_found when its record cannot be read.
zelqo::Result<note::Session, RecorderError> load_target_session(zelqo::App& app, RecorderState& recorder,
                                                                const std::optional<std::string>& session_id);

// Uploading, uploaded or filed with the service: the draft no longer changes.
bool draft_frozen(const note::Session& session);

// The draft's fields applied to the record by their rules (title, folder, notes, calendar
// event, and the event's title for a record without one). The members' types were checked.
void apply_draft(note::Session& session, const nlohmann::ordered_json& draft);

}  // namespace zelqo_desktop_lib::recorder
