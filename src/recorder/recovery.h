// Start-up recovery: every recording left on disk is treated by its status.
#pragma once

#include <functional>
#include <string>

#include "note/session_store.h"

namespace zelqo_desktop_lib::recorder {

struct RecoveryActions {
  std::function<void(const std::string& id)> finalize;      // "stopped"
  std::function<void(const std::string& id)> queue_upload;  // "ready", "uploading"
};

// First finishes the deletes a kill interrupted (note::SessionStore::finish_deletes). Then, oldest first: "recording" becomes "interrupted" (nothing else changes), "stopped" is
// finalised, "ready" and "uploading" are queued, "uploaded" folders are deleted; the others wait
// for the person. Failures are ignored: the next start tries again.
void recover_sessions(const note::SessionStore& store, const RecoveryActions& actions);

}  // namespace zelqo_desktop_lib::recorder
