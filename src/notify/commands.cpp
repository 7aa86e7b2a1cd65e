// The notification commands: the setting (asked, never prompted) and the notes-ready toast.
#include "notify/commands.h"

#include <algorithm>
#include <mutex>

#include "base/utf8.h"
#include "meeting_state/meeting_state.h"
#include "note/session_store.h"
#include "notify/toast.h"

namespace zelqo_desktop_lib::notify {

using zelqo::CommandArgs;
using zelqo::CommandResult;
using json = zelqo::json;  // records keep their declared key order

bool note_meeting_notified(std::vector<std::string>& notified, const std::string& canonical_id) {
  if (std::find(notified.begin(), notified.end(), canonical_id) != notified.end()) return false;
  if (notified.size() >= kMaxNotifiedMeetings) notified.erase(notified.begin());
  notified.push_back(canonical_id);
  return true;
}

std::string notes_ready_body(const std::optional<std::string>& title) {
  std::string text =
      zelqo::utf8::lossy(zelqo::utf8::first_chars(zelqo::utf8::trim(title.value_or("")), kNotesReadyTitleChars));
  text = std::string(zelqo::utf8::trim(text));
  return text.empty() ? std::string("Your notes are ready.") : text;
}

namespace {

// The bodies already run on the blocking pool, where the platform call may block (bounded).
CommandResult notification_permission(zelqo::App&, const CommandArgs&) {
  platform::NotificationPermission p = platform::NotificationPermission::Unavailable;
  try {
    p = notification_setting();
  } catch (...) {
    p = platform::NotificationPermission::Unavailable;
  }
  return json(std::string(permission_name(p)));
}

CommandResult notify_notes_ready(zelqo::App& app, const CommandArgs& args) {
  auto id = note::canonical_uuid(args.str("meetingId"));
  if (!id) return zelqo::err(json("That isn't a meeting."));
  {
    auto& meeting = app.state<meeting_detector::MeetingState>();
    std::lock_guard lock(meeting.mu);
    if (!note_meeting_notified(meeting.inner.notified_meeting_ids, *id)) return json(false);
  }
  const std::string body = notes_ready_body(args.opt_str("title"));
  bool shown = false;
  try {
    shown = show_toast("notes-ready." + *id, "Meeting notes ready", body);
  } catch (...) {
    shown = false;
  }
  return json(shown);
}

}  // namespace

zelqo::CommandList commands() {
  return {
      {"app_notifications_status", notification_permission},
      // No prompt: the same query and the same answer.
      {"app_notifications_request", notification_permission},
      {"app_notify_notes_ready", notify_notes_ready},
  };
}

}  // namespace zelqo_desktop_lib::notify
