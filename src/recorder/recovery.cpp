#include "recorder/recovery.h"

#include "framework_core/log.h"

namespace zelqo_desktop_lib::recorder {

using note::SessionStatus;

void recover_sessions(const note::SessionStore& store, const RecoveryActions& actions) {
  store.finish_deletes();
  for (const auto& [folder, s] : store.list_stored_sessions()) {
    // Every action takes the folder's own name: a record copied or edited into another
    // recording's folder must not finalise, queue or delete the recording it names.
    if (s.id != folder) {
      zelqo::log::warn("zelqo_desktop_lib", "start-up recovery: the record in the folder " + folder +
                                                " names another recording; leaving it alone");
      continue;
    }
    switch (s.status) {
      case SessionStatus::Recording: {
        auto r = store.update_session(folder, [](note::Session& rec) {
          if (rec.status != SessionStatus::Recording) return false;
          rec.status = SessionStatus::Interrupted;
          return true;
        });
        (void)r;
        break;
      }
      case SessionStatus::Stopped:
        if (actions.finalize) actions.finalize(folder);
        break;
      case SessionStatus::Ready:
      case SessionStatus::Uploading:
        if (actions.queue_upload) actions.queue_upload(folder);
        break;
      case SessionStatus::Uploaded: {
        auto r = store.delete_session(folder);
        (void)r;
        break;
      }
      case SessionStatus::Interrupted:
      case SessionStatus::Failed:
        break;
    }
  }
}

}  // namespace zelqo_desktop_lib::recorder
