// The detector's face towards the pages: the status, the prompt answers, the self-audio flag,
// the settings commands and every "meeting://" payload.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "framework/commands.h"
#include "meeting_state/meeting_state.h"
#include "recorder/recorder_state.h"

namespace zelqo {
class App;
}

namespace zelqo_desktop_lib::meeting_detector {

using zelqo::CommandArgs;
using zelqo::CommandResult;
using json = zelqo::json;  // records keep their declared key order

// The registered state; a missing one stops the program.
MeetingState& meeting_state(zelqo::App& app);

using RunningRef = std::optional<std::pair<std::string, recorder::StartedBy>>;

MeetingStatus build_meeting_status(const MeetingInner& inner, const RunningRef& running, bool mic_denied);

nlohmann::ordered_json app_json(const DetectedApp& app);
nlohmann::ordered_json prompt_json(const MeetingPrompt& p);
nlohmann::ordered_json status_json(const MeetingStatus& s);
nlohmann::ordered_json detected_json(const std::string& meeting_id, const DetectedApp& app, MeetingMode mode);
nlohmann::ordered_json started_json(const std::string& meeting_id, const DetectedApp& app,
                                    const std::optional<std::string>& session_id, bool automatic, bool first_run);
nlohmann::ordered_json ended_json(const std::string& meeting_id, const DetectedApp& app, bool stopped);

// Emits "meeting://status" when it differs from the last one emitted.
void emit_meeting_status(zelqo::App& app);
void emit_meeting_settings(zelqo::App& app, const MeetingSettings& s);
// Drops the prompt of that meeting; hides the dock at once when asked; emits the status.
void clear_meeting_prompt(zelqo::App& app, const std::string& meeting_id, bool hide);

// The dock in the Meeting layout, posted to the main thread.
void show_prompt_dock(zelqo::App& app);
// The dock hidden at once (unless a recording runs or a prompt is pending then).
void hide_dock_now(zelqo::App& app);

CommandResult meeting_settings_get(zelqo::App& app, const CommandArgs& args);
CommandResult meeting_settings_set(zelqo::App& app, const CommandArgs& args);
CommandResult meeting_respond(zelqo::App& app, const CommandArgs& args);
CommandResult meeting_status(zelqo::App& app, const CommandArgs& args);
CommandResult meeting_set_self_audio(zelqo::App& app, const CommandArgs& args);

// The five commands.
zelqo::CommandList commands();

}  // namespace zelqo_desktop_lib::meeting_detector
