// The notification commands `app_notifications_status`, `app_notifications_request` and
// `app_notify_notes_ready`, and the rules of the notes-ready toast.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/commands.h"

namespace zelqo_desktop_lib::notify {

inline constexpr std::size_t kMaxNotifiedMeetings = 32;
inline constexpr std::size_t kNotesReadyTitleChars = 120;

// Notes the meeting (its canonical id) as notified, oldest dropped beyond 32; false when it
// already was, and the list is then unchanged.
bool note_meeting_notified(std::vector<std::string>& notified, const std::string& canonical_id);

// The notes-ready toast's body: the title trimmed of Unicode white space, cut to 120
// characters and trimmed again, or "Your notes are ready." when nothing is left.
std::string notes_ready_body(const std::optional<std::string>& title);

// The three commands.
zelqo::CommandList commands();

}  // namespace zelqo_desktop_lib::notify
