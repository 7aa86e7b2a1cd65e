// The store of recordings on disk: one folder per recording, named by its UUID, under the
// "sessions" folder, each holding `session.json` and the recording's media.
//
// The store keeps nothing in memory; every call works on disk.
//
// Changing a record: EVERY writer of an existing `session.json` (the recorder and its commands,
// the tick loop's duration checkpoint, finalisation, the exit routine, the draft and attachment
// commands, the upload worker, start-up recovery) must go through `SessionStore::update_session`,
// which runs the whole load-change-save cycle under a per-recording lock. A bare load followed by
// `save_session` can undo the fields another writer saved in between. `write_session_file` is
// only for the first save of a new recording, right after its folder was created.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"
#include "note/session.h"

namespace zelqo_desktop_lib::note {

inline constexpr const char* kSessionFileName = "session.json";
inline constexpr std::string_view kDeletingSuffix = ".deleting";

// A bound on `session.json` with room to spare over the largest record the program writes. By
// the fields' limits (UTF-8, escapes and the pretty form's indentation counted): the calendar
// event, at most 8,192 bytes compact and 127 levels deep, comes to at most 2.2 MB pretty-printed
// (each of its at most 8,192 lines indented by at most 256 spaces); notes, 20,000 characters of
// up to 6 bytes, 120 KB; 20 attachments with names of 200 characters, 40 KB; title and folder,
// 2 KB; the chunk names and uploaded indices of a recording of 10,000 hours, 200 KB. The service's
// ids and messages are short texts. A larger file is not the program's: it fails to load, the
// listing leaves it out with a log line, and it is never read whole.
inline constexpr std::size_t kMaxSessionFileBytes = 4 * 1024 * 1024;

// True when the text is a UUID in one of its standard forms: 32 hex digits, the hyphenated
// 36-character form, either in braces, or the hyphenated form after "urn:uuid:".
bool is_session_id(std::string_view id);
// The UUID of any of those forms in hyphenated lower-case form, or none.
std::optional<std::string> canonical_uuid(std::string_view id);
// A new random UUID (version 4), hyphenated lower-case.
std::string new_uuid();

// A relative file name that stays inside the recording's folder: not empty, not absolute, no
// backslash, no drive prefix ("C:"), no ".." component. Every name a record or the manifest
// gives for a file of the recording passes this before it is joined to the folder.
bool is_safe_relative_file(std::string_view file);

// The sessions folder joined with the id exactly as given; "not a session id" (InvalidInput)
// when the id is not a UUID. Touches nothing on disk.
zelqo::Result<std::filesystem::path, IoError> session_dir_in(const std::filesystem::path& sessions,
                                                             std::string_view id);

// Reads and parses the folder's `session.json`.
zelqo::Result<Session, IoError> read_session_file(const std::filesystem::path& session_folder);
// Formats the record and stores it atomically as the folder's `session.json`.
zelqo::Status<IoError> write_session_file(const std::filesystem::path& session_folder, const Session& session);

// Writes bytes to "<target>.tmp" in the same folder, made new (what stands there, a link among
// them, is removed first), flushes them to the device, renames the temporary file over the target
// and syncs the folder: readers see the whole old file or the whole new one. A failure leaves the
// temporary file behind; the next write removes it.
zelqo::Status<IoError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// The next readable record of a listing of the sessions folder, or none at its end. Entries
// that are not UUID-named or whose record cannot be read are skipped silently.
std::optional<Session> read_session_entry(std::filesystem::directory_iterator& listing);

class SessionStore {
 public:
  // The application's store: the "sessions" folder of the application data folder.
  SessionStore();
  // A store on another sessions folder (tests, tools).
  explicit SessionStore(std::filesystem::path sessions_folder);

  // The sessions folder, created with its parents on every call.
  zelqo::Result<std::filesystem::path, IoError> sessions_dir() const;
  zelqo::Result<std::filesystem::path, IoError> session_dir(std::string_view id) const;

  zelqo::Result<Session, IoError> load_session(std::string_view id) const;
  // Saves into the record's existing folder (never creates it). Prefer `update_session`.
  zelqo::Status<IoError> save_session(const Session& session) const;

  // The one way to change a stored record: under the recording's lock, loads it, hands the copy
  // to `change`, and saves it when `change` returns true. Gives the record as saved (or as
  // loaded when nothing was saved). `change` must not call back into this store for the same
  // recording. The lock is the recording folder's, so use the id as the recorder wrote it.
  zelqo::Result<Session, IoError> update_session(std::string_view id,
                                                 const std::function<bool(Session&)>& change) const;

  // Every readable record whose "id" names the folder it was read from, oldest "startedAt"
  // first (raw byte order, stable). A record that names another recording is left out as
  // unreadable: acting on its "id" would act on someone else's folder. Never fails.
  std::vector<Session> list_sessions() const;

  // A readable record and the name of the folder it was read from.
  struct StoredSession {
    std::string folder;
    Session session;
  };
  // Every readable record with its folder, the ones whose "id" names another folder included,
  // in the order of list_sessions.
  std::vector<StoredSession> list_stored_sessions() const;

  // Removes the recording's folder with everything in it; a missing folder is success.
  // Waits for a running update cycle of the same recording. The folder is first renamed to
  // its id followed by ".deleting" (a name the listing never reads), then emptied: a kill in
  // between leaves no recording without its record, and finish_deletes completes the rest.
  zelqo::Status<IoError> delete_session(std::string_view id) const;

  // Removes every folder a delete left behind (a UUID followed by ".deleting"); anything else
  // is left alone. For start-up, before the listing.
  void finish_deletes() const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace zelqo_desktop_lib::note
