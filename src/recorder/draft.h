// The draft of a recording as the pages see it: the answer of the draft commands and the
// payload of "recorder://draft".
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "note/session.h"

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

}  // namespace zelqo_desktop_lib::recorder
