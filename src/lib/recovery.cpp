/*
 * Walks every stored session and acts by status: Recording becomes Interrupted, Stopped goes to
 * finalize, Ready and Uploading go to queue_upload, Uploaded is deleted, and Interrupted and
 * Failed are left. A missing action is skipped and store results are ignored.
 */
#include "lib/recovery.h"

namespace zelqo_desktop_lib {

using note::SessionStatus;

void recover_sessions(const note::SessionStore& store, const RecoveryActions& actions) {
  for (const auto& s : store.list_sessions()) {
    switch (s.status) {
      case SessionStatus::Recording: {
        auto r = store.update_session(s.id, [](note::Session& rec) {
          // The status is checked again inside the update, as the record may have changed since
          // the listing.
          if (rec.status != SessionStatus::Recording) return false;
          rec.status = SessionStatus::Interrupted;
          return true;
        });
        (void)r;
        break;
      }
      case SessionStatus::Stopped:
        if (actions.finalize) actions.finalize(s.id);
        break;
      case SessionStatus::Ready:
      case SessionStatus::Uploading:
        if (actions.queue_upload) actions.queue_upload(s.id);
        break;
      case SessionStatus::Uploaded: {
        auto r = store.delete_session(s.id);
        (void)r;
        break;
      }
      case SessionStatus::Interrupted:
      case SessionStatus::Failed:
        break;
    }
  }
}

}  // namespace zelqo_desktop_lib
