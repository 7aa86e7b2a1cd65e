// The recorder's twelve page commands.
#pragma once

#include "framework/commands.h"

namespace zelqo_desktop_lib::recorder {

using zelqo::CommandArgs;
using zelqo::CommandResult;
using zelqo::describe_json_value;
using json = zelqo::json;  // records keep their declared key order

// The bodies of recorder_start, recorder_pause, recorder_resume, recorder_stop,
// recorder_status, recorder_discard, recorder_keep_recording, recorder_mic_permission,
// recorder_output_is_speakers, recorder_live_transcript, recorder_resolve and recorder_sessions.
zelqo::CommandList commands();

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
