// The recorder's twelve page commands, wired into the dispatcher's table.
#pragma once

#include "lib/commands.h"

namespace zelqo_desktop_lib::recorder {

// Attaches the bodies of recorder_start, recorder_pause, recorder_resume, recorder_stop,
// recorder_status, recorder_discard, recorder_keep_recording, recorder_mic_permission,
// recorder_output_is_speakers, recorder_live_transcript, recorder_resolve and recorder_sessions.
void register_recorder_commands();

// The bodies, callable directly (tests, other modules).
CommandResult recorder_start(zelqo::App& app, const CommandArgs& args);
CommandResult recorder_pause(zelqo::App& app, const CommandArgs& args);
CommandResult recorder_resume(zelqo::App& app, const CommandArgs& args);
CommandResult recorder_stop(zelqo::App& app, const CommandArgs& args);
CommandResult recorder_status(zelqo::App& app, const CommandArgs& args);
CommandResult recorder_discard(zelqo::App& app, const CommandArgs& args);
CommandResult recorder_keep_recording(zelqo::App& app, const CommandArgs& args);
CommandResult recorder_mic_permission(zelqo::App& app, const CommandArgs& args);
CommandResult recorder_output_is_speakers(zelqo::App& app, const CommandArgs& args);
CommandResult recorder_live_transcript(zelqo::App& app, const CommandArgs& args);
CommandResult recorder_resolve(zelqo::App& app, const CommandArgs& args);
CommandResult recorder_sessions(zelqo::App& app, const CommandArgs& args);

}  // namespace zelqo_desktop_lib::recorder
