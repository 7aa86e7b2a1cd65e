#include "recorder/draft.h"

#include "framework/app.h"

namespace zelqo_desktop_lib::recorder {

namespace {
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json draft_from_session(const note::Session& s, const std::optional<std::string>& origin) {
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["sessionId"] = s.id;
  d["startedAt"] = s.started_at;
  d["title"] = or_null(s.title);
  d["folderId"] = or_null(s.folder_id);
  d["userNotes"] = s.user_notes.value_or("");
  d["calendarEvent"] = s.calendar_event ? nlohmann::ordered_json(*s.calendar_event) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json atts = nlohmann::ordered_json::array();
  for (const auto& a : s.attachments) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = a.id;
    o["name"] = a.name;
    o["sizeBytes"] = a.size_bytes;
    o["contentType"] = a.content_type;
    atts.push_back(std::move(o));
  }
  d["attachments"] = std::move(atts);
  d["origin"] = or_null(origin);
  return d;
}

void emit_draft(zelqo::App& app, const note::Session& session, const std::optional<std::string>& origin) {
  (void)app.emit("recorder://draft", draft_from_session(session, origin));
}

}  // namespace zelqo_desktop_lib::recorder
