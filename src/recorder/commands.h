// The recorder's sixteen page commands.
#pragma once

#include "framework/async.h"
#include "framework/commands.h"

namespace zelqo_desktop_lib::recorder {

using zelqo::CommandArgs;
using zelqo::CommandResult;
using zelqo::describe_json_value;
using json = zelqo::json;  // records keep their declared key order

// The bodies of recorder_start, recorder_pause, recorder_resume, recorder_stop,
// recorder_status, recorder_discard, recorder_keep_recording, recorder_mic_permission,
// recorder_output_is_speakers, recorder_live_transcript, recorder_resolve, recorder_sessions and
// the four draft commands.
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

class RecorderState;

// The four draft commands.
CommandResult recorder_draft(zelqo::App& app, const CommandArgs& args);
CommandResult recorder_set_draft(zelqo::App& app, const CommandArgs& args);
// Suspends while the dialog is open.
zelqo::Task<CommandResult> recorder_add_attachments(zelqo::App& app, const CommandArgs& args);
CommandResult recorder_remove_attachment(zelqo::App& app, const CommandArgs& args);
// The body of recorder_remove_attachment.
CommandResult remove_attachment(zelqo::App& app, RecorderState& recorder, const std::optional<std::string>& session_id,
                                const std::string& attachment_id);

}  // namespace zelqo_desktop_lib::recorder
