/*
 * Keeps each recording as a UUID-named folder holding session.json, working on disk with nothing
 * cached between calls. Ids are checked by uuid_digits, which accepts the bare, hyphenated, braced
 * and urn forms, and session_dir_in joins them to the sessions folder as given. Reads go through a
 * size-bounded file read and parse_session; writes go through write_file_atomic's temporary file
 * and rename. update_session and delete_session serialise on a per-folder mutex from session_lock,
 * and finish_deletes completes a delete that stopped after its rename to a ".deleting" name.
 */
#include "note/session_store.h"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "framework_core/log.h"
#include "framework/paths.h"
#include "platform/durable_files.h"

namespace zelqo_desktop_lib::note {

// Callers on any thread share one generator, so each draw happens under the mutex.
std::string new_uuid() {
  static std::mutex mu;
  static boost::uuids::random_generator gen;
  std::lock_guard lock(mu);
  return boost::uuids::to_string(gen());
}

namespace fs = std::filesystem;

namespace {

IoError not_a_session_id() { return IoError{IoErrorKind::InvalidInput, "not a session id"}; }

// Only a missing file or folder becomes NotFound; every other error code is Other, carrying the
// code's own message.
IoError from_error_code(const std::error_code& ec) {
  IoErrorKind kind = ec == std::errc::no_such_file_or_directory ? IoErrorKind::NotFound : IoErrorKind::Other;
  return IoError{kind, ec.message()};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 hex digits of a hyphenated UUID body (8-4-4-4-12), or none.
std::optional<std::string> hyphenated_digits(std::string_view s) {
  // A hyphen anywhere but positions 8, 13, 18 and 23, or a non-hex character, gives none; the
  // digits keep their case, and canonical_uuid lowers them later.
  if (s.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    if (hex_value(s[i]) < 0) return std::nullopt;
    digits += s[i];
  }
  return digits;
}

// Chosen by length: 32 bare hex digits; 38 with braces around the hyphenated form; 45 with the
// "urn:uuid:" prefix; anything else must be the 36-character hyphenated form itself, and any other
// length fails there.
std::optional<std::string> uuid_digits(std::string_view s) {
  if (s.size() == 32) {
    for (char c : s) {
      if (hex_value(c) < 0) return std::nullopt;
    }
    return std::string(s);
  }
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    std::string_view inner = s.substr(1, 36);
    if (auto d = hyphenated_digits(inner)) return d;
    return std::nullopt;
  }
  constexpr std::string_view urn = "urn:uuid:";
  if (s.size() == urn.size() + 36 && s.substr(0, urn.size()) == urn) return hyphenated_digits(s.substr(urn.size()));
  return hyphenated_digits(s);
}

// One mutex per recording folder, alive while anyone holds it.
std::shared_ptr<std::mutex> session_lock(const fs::path& folder) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  // The key is the path as written, only lexically normalised: "a/./b" and "a/b" share a mutex,
  // but the same UUID in upper and lower case names two folders and gets two mutexes.
  std::string key = folder.lexically_normal().string();
  std::lock_guard guard(registry_mutex);
  // Entries whose mutex nobody holds any more are dropped on each call, so the map holds only
  // folders that are locked or waited on.
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  auto& slot = registry[key];
  auto lock = slot.lock();
  // With no live mutex for this folder a fresh one is made, and the slot keeps only a weak
  // reference, so it dies with its last holder.
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

// The file name of a path the way a path API sees it: trailing separators and "." are not
// components, and ".." names no file.
std::optional<std::pair<fs::path, std::string>> split_file_path(const fs::path& target) {
  std::string s = target.string();
  while (true) {
    // Strips trailing separators and "/." pairs in any mix, keeping a lone "/":
    // "d/session.json/./" becomes "d/session.json" with name "session.json", while "/" and "d/.."
    // give none.
    if (s.size() > 1 && s.back() == '/') {
      s.pop_back();
    } else if (s.size() >= 2 && s.compare(s.size() - 2, 2, "/.") == 0) {
      s.erase(s.size() - 2);
    } else {
      break;
    }
  }
  fs::path p(s);
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::pair{p.parent_path(), name};
}

}  // namespace

bool is_safe_relative_file(std::string_view file) {
  // Rejects an absolute path and any backslash, so a Windows separator can't hide a ".."
  // component.
  if (file.empty() || file.front() == '/') return false;
  if (file.find('\\') != std::string_view::npos) return false;
  // A letter followed by a colon, as in "C:x", is refused even without a separator.
  if (file.size() >= 2 && ((file[0] >= 'A' && file[0] <= 'Z') || (file[0] >= 'a' && file[0] <= 'z')) &&
      file[1] == ':')
    return false;
  // Walks the components between slashes; only an exact ".." is refused, so "a//b" and "..x" pass.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = file.find('/', start);
    const std::string_view part = file.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool is_session_id(std::string_view id) { return uuid_digits(id).has_value(); }

// Example: "{ABCDEF01-2345-6789-ABCD-EF0123456789}" yields its 32 digits, hyphens go back before
// digits 8, 12, 16 and 20, and A–F are lowered, giving "abcdef01-2345-6789-abcd-ef0123456789".
std::optional<std::string> canonical_uuid(std::string_view id) {
  auto digits = uuid_digits(id);
  if (!digits) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < digits->size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    char c = (*digits)[i];
    out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

zelqo::Result<fs::path, IoError> session_dir_in(const fs::path& sessions, std::string_view id) {
  // The id is not canonicalised, so the braced, urn or upper-case forms of one UUID name different
  // folders.
  if (!is_session_id(id)) return zelqo::err(not_a_session_id());
  return sessions / fs::path(std::string(id));
}

namespace {

constexpr std::string_view kLogTarget = "zelqo_desktop_lib::note";

zelqo::Result<std::string, std::error_code> read_session_text(const fs::path& session_folder) {
  // The read stops at kMaxSessionFileBytes, and its error code is passed on unchanged so
  // list_stored_sessions can tell an oversized file apart.
  auto read = platform::read_regular_file(session_folder / kSessionFileName, kMaxSessionFileBytes);
  if (!read) return zelqo::err(read.error());
  return std::move(read->bytes);
}

}  // namespace

zelqo::Result<Session, IoError> read_session_file(const fs::path& session_folder) {
  auto text = read_session_text(session_folder);
  // The error code's number is taken as an errno value, and io_error_from_errno picks the kind
  // from it.
  if (!text) return zelqo::err(io_error_from_errno(text.error().value()));
  return parse_session(*text);
}

zelqo::Status<IoError> write_session_file(const fs::path& session_folder, const Session& session) {
  return write_file_atomic(session_folder / kSessionFileName, session_file_text(session));
}

zelqo::Status<IoError> write_file_atomic(const fs::path& target, std::string_view bytes) {
  // The written path is rebuilt from the stripped folder and name, so a trailing "/" or "/." on
  // the target never reaches the file system.
  auto parts = split_file_path(target);
  if (!parts) return zelqo::err(IoError{IoErrorKind::InvalidInput, "not a file path"});
  const auto& [folder, name] = *parts;
  fs::path final_path = folder / name;

  // A temporary file left by a failed write stays; the next write removes it and makes its own.
  platform::Replacement how;
  // The temporary sits beside the target so the final rename stays within one folder.
  how.temporary = folder / (name + ".tmp");
  how.keep_failed_temporary = true;
  auto written = platform::replace_file(final_path, bytes, how);
  if (!written) return zelqo::err(io_error_from_errno(written.error().code.value()));
  return zelqo::ok_unit();
}

std::optional<Session> read_session_entry(fs::directory_iterator& listing) {
  std::error_code ec;
  // A failed step ends the walk with none.
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path& p = listing->path();
    std::string name = p.filename().string();
    if (!is_session_id(name)) continue;
    auto s = read_session_file(p);
    if (!s) continue;
    // Steps past the returned entry so the next call resumes after it; if that step fails, the
    // listing is set to its end and the next call gives none.
    listing.increment(ec);
    if (ec) listing = fs::directory_iterator();
    return std::move(*s);
  }
  return std::nullopt;
}

SessionStore::SessionStore() : root_(zelqo::paths::sessions_dir()) {}

SessionStore::SessionStore(fs::path sessions_folder) : root_(std::move(sessions_folder)) {}

zelqo::Result<fs::path, IoError> SessionStore::sessions_dir() const {
  // A store whose root is empty fails every operation with NotFound.
  if (root_.empty()) return zelqo::err(IoError{IoErrorKind::NotFound, "the application data folder is unknown"});
  if (auto made = platform::create_private_folders(root_); !made) return zelqo::err(from_error_code(made.error()));
  return root_;
}

zelqo::Result<fs::path, IoError> SessionStore::session_dir(std::string_view id) const {
  ZELQO_TRY(auto root, sessions_dir());
  return session_dir_in(root, id);
}

namespace {

// A record is its folder's only when it names that folder: one copied or damaged into another
// folder would otherwise send a change to the recording it names.
zelqo::Result<Session, IoError> read_own_session_file(const fs::path& dir) {
  auto s = read_session_file(dir);
  // The comparison is byte for byte, so a folder named with upper-case digits whose record holds
  // the lower-case id also fails; a failed read passes through unchanged.
  if (s && s->id != dir.filename().string())
    return zelqo::err(IoError{IoErrorKind::InvalidData, "the record in the folder " + dir.filename().string() +
                                                            " names another recording"});
  return s;
}

}  // namespace

zelqo::Result<Session, IoError> SessionStore::load_session(std::string_view id) const {
  ZELQO_TRY(auto dir, session_dir(id));
  return read_own_session_file(dir);
}

zelqo::Status<IoError> SessionStore::save_session(const Session& session) const {
  ZELQO_TRY(auto dir, session_dir(session.id));
  return write_session_file(dir, session);
}

zelqo::Result<Session, IoError> SessionStore::update_session(std::string_view id,
                                                             const std::function<bool(Session&)>& change) const {
  ZELQO_TRY(auto dir, session_dir(id));
  // The lock is taken before the load, so two cycles on the same folder can't both load the same
  // old record and lose one writer's change.
  auto lock = session_lock(dir);
  std::lock_guard guard(*lock);
  ZELQO_TRY(auto loaded, read_own_session_file(dir));
  Session changed = loaded;
  // Returning false writes nothing, and the caller gets the record as loaded.
  if (!change(changed)) return loaded;
  // The record stays in the folder it was loaded from, whatever the change did to "id".
  ZELQO_TRY_VOID(write_session_file(dir, changed));
  return changed;
}

std::vector<SessionStore::StoredSession> SessionStore::list_stored_sessions() const {
  std::vector<StoredSession> out;
  // Failing to reach the sessions folder or to open the listing gives an empty list rather than an
  // error.
  auto root = sessions_dir();
  if (!root) return out;
  std::error_code ec;
  fs::directory_iterator listing(*root, ec);
  if (ec) return out;
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    // An error while stepping ends the listing with what was gathered so far.
    if (ec) break;
    std::string name = listing->path().filename().string();
    if (!is_session_id(name)) continue;
    auto text = read_session_text(listing->path());
    // Only an oversized record is logged; other read failures, and parse failures below, leave the
    // entry out silently.
    if (!text) {
      if (text.error() == std::errc::file_too_large)
        zelqo::log::warn(kLogTarget, "session store: " + (listing->path() / kSessionFileName).string() +
                                         " is larger than any record (" + std::to_string(kMaxSessionFileBytes) +
                                         " bytes); it is left out");
      continue;
    }
    auto s = parse_session(*text);
    if (s) out.push_back(StoredSession{std::move(name), std::move(*s)});
  }
  // Plain string comparison of startedAt, which the fixed-width form makes chronological; the
  // stable sort keeps directory order for equal times.
  std::stable_sort(out.begin(), out.end(), [](const StoredSession& a, const StoredSession& b) {
    return a.session.started_at < b.session.started_at;
  });
  return out;
}

std::vector<Session> SessionStore::list_sessions() const {
  std::vector<Session> out;
  for (auto& entry : list_stored_sessions())
    if (entry.session.id == entry.folder) out.push_back(std::move(entry.session));
  return out;
}

zelqo::Status<IoError> SessionStore::delete_session(std::string_view id) const {
  ZELQO_TRY(auto root, sessions_dir());
  ZELQO_TRY(auto dir, session_dir_in(root, id));
  // Same lock as update_session, so a running cycle on this folder finishes first and a new one
  // waits until the delete is done.
  auto lock = session_lock(dir);
  std::lock_guard guard(*lock);
  const fs::path doomed = root / (std::string(id) + std::string(kDeletingSuffix));
  std::error_code ec;
  // What an earlier, interrupted delete of the same id left would block the rename.
  fs::remove_all(doomed, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return zelqo::err(from_error_code(ec));
  fs::rename(dir, doomed, ec);
  // A missing folder counts as already deleted.
  if (ec == std::errc::no_such_file_or_directory) return zelqo::ok_unit();
  if (ec) return zelqo::err(io_error_from_errno(ec.value()));
  // The rename reaches the disk before the first file goes: after a crash the folder is
  // either whole under its own name or under the reserved one.
  (void)platform::sync_folder(root);
  // If this removal fails partway, the ".deleting" folder stays for finish_deletes and the error
  // is returned.
  fs::remove_all(doomed, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return zelqo::err(from_error_code(ec));
  return zelqo::ok_unit();
}

void SessionStore::finish_deletes() const {
  auto root = sessions_dir();
  if (!root) return;
  std::error_code ec;
  std::vector<fs::path> doomed;
  // Paths are gathered first and removed after the walk, so the folder is not changed while it is
  // listed; any error ends the walk.
  for (fs::directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Takes only a UUID, in any accepted form, followed by ".deleting" and naming a directory; a
    // bare ".deleting" or a plain file is left.
    if (name.size() <= kDeletingSuffix.size() || !name.ends_with(kDeletingSuffix)) continue;
    if (!is_session_id(std::string_view(name).substr(0, name.size() - kDeletingSuffix.size()))) continue;
    if (!it->is_directory(ec) || ec) continue;
    doomed.push_back(it->path());
  }
  for (const auto& p : doomed) fs::remove_all(p, ec);  // a failure is tried again at the next start
}

}  // namespace zelqo_desktop_lib::note
