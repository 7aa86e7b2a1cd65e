/*
 * Builds the draft view of a recording and applies the pages' edits to its stored record.
 * draft_from_session turns a Session into the ordered JSON the draft commands return and
 * emit_draft broadcasts; load_target_session resolves an explicit id or the running recording.
 * Every edit goes through SessionStore::update_session, whose callback decides under the record's
 * lock whether to save, and draft_frozen is checked again there because the record may have
 * changed since it was loaded. Adding attachments runs in three steps: a target lookup offloaded,
 * a file dialog awaited, then the copies and record update offloaded again.
 */
#include "recorder/draft.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/json_depth.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/async.h"
#include "recorder/commands.h"
#include "note/attachments.h"
#include "note/session_store.h"
#include "platform/durable_files.h"
#include "recorder/recorder.h"
#include "recorder/recorder_state.h"

namespace zelqo_desktop_lib::recorder {

namespace {
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  // An empty optional becomes JSON null rather than a missing key, so every draft carries the same
  // members.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json draft_from_session(const note::Session& s, const std::optional<std::string>& origin) {
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["sessionId"] = s.id;
  d["startedAt"] = s.started_at;
  d["title"] = or_null(s.title);
  d["folderId"] = or_null(s.folder_id);
  d["userNotes"] = s.user_notes.value_or("");
  d["calendarEvent"] = s.calendar_event ? nlohmann::ordered_json(*s.calendar_event) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json atts = nlohmann::ordered_json::array();
  for (const auto& a : s.attachments) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = a.id;
    o["name"] = a.name;
    o["sizeBytes"] = a.size_bytes;
    o["contentType"] = a.content_type;
    atts.push_back(std::move(o));
  }
  d["attachments"] = std::move(atts);
  d["origin"] = or_null(origin);
  return d;
}

void emit_draft(zelqo::App& app, const note::Session& session, const std::optional<std::string>& origin) {
  (void)app.emit("recorder://draft", draft_from_session(session, origin));
}


namespace {

// Title and notes are counted in UTF-8 characters, the event id in bytes, and the event by the
// bytes of its compact dump.
constexpr std::size_t kMaxTitleChars = 255;
constexpr std::size_t kMaxNotesChars = 20'000;
constexpr std::size_t kMaxEventIdBytes = 512;
constexpr std::size_t kMaxEventJsonBytes = 8192;
// Only these members of a page's calendar event are kept; any other member is dropped.
constexpr const char* kEventKeys[] = {"provider", "id", "title", "start", "end", "attendees", "join_url"};

CommandResult fail(RecorderError e) { return zelqo::err(json(recorder_error_json(e))); }

// The reduced event when it is valid; none clears the stored one.
// Its keys come out in ascending byte order, whatever order the page gave them in.
std::optional<json> calendar_event_of(const json& value) {
  // The outer loop walks the page's members and the inner one keeps those named in kEventKeys; a
  // value that is not an object yields an empty object, which the id check below refuses.
  json reduced = json::object();
  if (value.is_object())
    for (auto it = value.begin(); it != value.end(); ++it)
      for (const char* k : kEventKeys)
        if (it.key() == k) reduced[it.key()] = it.value();
  const auto id = reduced.find("id");
  const auto provider = reduced.find("provider");
  if (id == reduced.end() || !id->is_string()) return std::nullopt;
  const auto id_bytes = id->get_ref<const std::string&>().size();
  // Example: an empty id, or one of 513 bytes, gives none, which clears the stored event rather
  // than failing the command.
  if (id_bytes < 1 || id_bytes > kMaxEventIdBytes) return std::nullopt;
  // The provider must be exactly "google" or "outlook"; any other value, or none, gives none.
  if (provider == reduced.end() || !provider->is_string() ||
      (*provider != "google" && *provider != "outlook"))
    return std::nullopt;
  // Short enough yet nested too deep for the record reader, it would make the whole record unreadable.
  if (zelqo::json_depth(reduced) > note::kMaxCalendarEventDepth) return std::nullopt;
  // Measured on the reduced object, so dropped members do not count toward the 8192 bytes.
  if (reduced.dump().size() > kMaxEventJsonBytes) return std::nullopt;
  return reduced;
}

// A null member counts as absent, so title and notes sent as null leave the stored values
// unchanged.
const json* member(const json& draft, const char* key) {
  auto it = draft.find(key);
  return it == draft.end() || it->is_null() ? nullptr : &*it;
}

// Each call builds a fresh store view through recorder_store.
note::SessionStore store_of(zelqo::App& app) { return recorder_store(app); }

}  // namespace

// A meeting id alone freezes the draft, whatever the status.
bool draft_frozen(const note::Session& s) {
  return s.status == note::SessionStatus::Uploading || s.status == note::SessionStatus::Uploaded ||
         s.meeting_id.has_value();
}

zelqo::Result<note::Session, RecorderError> load_target_session(zelqo::App& app, RecorderState& rs,
                                                                const std::optional<std::string>& session_id) {
  std::string id;
  if (session_id) {
    id = *session_id;
  } else {
    // The running id is read under running_mu and the lock released before the store is read; the
    // session returned is a snapshot that callers recheck inside update_session.
    std::lock_guard lock(rs.running_mu);
    if (!rs.running) return zelqo::err(RecorderError::NotRecording);
    id = rs.running->session_id;
  }
  auto loaded = store_of(app).load_session(id);
  if (!loaded.ok()) return zelqo::err(RecorderError::NotFound);
  return std::move(loaded.value());
}

void apply_draft(note::Session& s, const json& draft) {
  // A present title goes through clean_title; a missing or null title keeps the stored one.
  if (const json* title = member(draft, "title")) s.title = clean_title(title->get<std::string>());
  // Unlike the title, a present folderId is never ignored: a string passing is_session_id sets the
  // folder, and anything else, null or "" included, clears it.
  if (auto it = draft.find("folderId"); it != draft.end()) {
    if (it->is_string() && note::is_session_id(it->get_ref<const std::string&>())) s.folder_id = it->get<std::string>();
    else s.folder_id.reset();
  }
  if (const json* notes = member(draft, "userNotes"))
    s.user_notes = std::string(zelqo::utf8::first_chars(notes->get_ref<const std::string&>(), kMaxNotesChars));
  if (auto it = draft.find("calendarEvent"); it != draft.end()) {
    if (it->is_null()) {
      s.calendar_event.reset();
    } else {
      // An invalid event gives none and so clears the stored one; a valid event's title fills the
      // record's title only when the record has none, cut to 255 characters.
      s.calendar_event = calendar_event_of(*it);
      if (s.calendar_event && !s.title) {
        auto t = s.calendar_event->find("title");
        if (t != s.calendar_event->end() && t->is_string())
          s.title = std::string(zelqo::utf8::first_chars(t->get_ref<const std::string&>(), kMaxTitleChars));
      }
    }
  }
}

CommandResult recorder_draft(zelqo::App& app, const CommandArgs& args) {
  auto loaded = load_target_session(app, app.state<RecorderState>(), args.opt_str("sessionId"));
  if (!loaded.ok()) return fail(loaded.error());
  return draft_from_session(loaded.value());
}

CommandResult recorder_set_draft(zelqo::App& app, const CommandArgs& args) {
  // All four members are type-checked before anything is loaded, so a wrongly typed member changes
  // nothing.
  const json& draft = args.record("draft");
  for (const char* key : {"sessionId", "title", "folderId", "userNotes"})
    if (const json* v = member(draft, key); v && !v->is_string())
      return zelqo::record_member_type_error("recorder_set_draft", "draft", *v, "a string");
  std::optional<std::string> session_id;
  if (const json* v = member(draft, "sessionId")) session_id = v->get<std::string>();

  auto loaded = load_target_session(app, app.state<RecorderState>(), session_id);
  if (!loaded.ok()) return fail(loaded.error());
  bool frozen = false, changed = false;
  // changed tells whether the callback ran: a failure without it means the record could not be
  // read (NotFound), with it a failed save (Storage).
  auto saved = store_of(app).update_session(loaded->id, [&](note::Session& s) {
    changed = true;
    if (draft_frozen(s)) {
      frozen = true;
      return false;
    }
    apply_draft(s, draft);
    return true;
  });
  if (!saved.ok()) return fail(changed ? RecorderError::Storage : RecorderError::NotFound);
  // A frozen record answers null like a success but emits nothing.
  if (frozen) return json(nullptr);
  // The calling window's label goes out as the origin, so the pages can tell which window caused
  // the change.
  emit_draft(app, saved.value(), args.window);
  return json(nullptr);
}

namespace {

// Before the dialog: the record the files go to, or the answer when no dialog opens.
std::optional<CommandResult> attachments_target(zelqo::App& app, const CommandArgs& args, note::Session& out) {
  auto loaded = load_target_session(app, app.state<RecorderState>(), args.opt_str("sessionId"));
  if (!loaded.ok()) return fail(loaded.error());
  // A frozen record opens no dialog; its current draft is the answer.
  if (draft_frozen(loaded.value())) return CommandResult(draft_from_session(loaded.value()));
  out = std::move(loaded.value());
  return std::nullopt;
}

// After the dialog: the picked files copied into the recording's folder and added to its record.
CommandResult attach_picked(zelqo::App& app, const note::Session& loaded, const std::vector<zelqo::ChosenFile>& picked) {
  const note::SessionStore store = store_of(app);
  auto dir = store.session_dir(loaded.id);
  if (!dir.ok()) return fail(RecorderError::Storage);
  const auto attachments_dir = dir.value() / note::kAttachmentsFolder;
  // The folder is made under the recording's lock and only while its record is there and open
  // to changes: a recording discarded or sent while the dialog was open is not brought back.
  bool frozen = false, made = false;
  // This pass returns false: it only checks the record and makes the folder, and its result is the
  // record as it stands.
  auto current = store.update_session(loaded.id, [&](note::Session& s) {
    frozen = draft_frozen(s);
    if (!frozen) {
      made = platform::create_private_folders(attachments_dir).ok();
    }
    return false;
  });
  if (!current.ok()) return fail(RecorderError::NotFound);
  if (frozen) return draft_from_session(current.value());
  if (!made) return fail(RecorderError::Storage);

  // The copies are made outside the record's lock (they may be 20 files of 25 MiB); the record
  // as it is when they are added decides how many it takes.
  const std::size_t had = current->attachments.size();
  std::vector<note::LocalAttachment> copies;
  for (const auto& file : picked) {
    if (had + copies.size() >= note::kMaxAttachments) break;
    if (auto a = note::copy_attachment(file.path, attachments_dir)) copies.push_back(std::move(*a));
  }
  std::vector<std::string> made_files;
  for (const auto& a : copies) made_files.push_back(a.file);
  bool changed = false;
  std::vector<std::string> unused;
  // The limit is checked again under the lock against the record as it is now; copies past it go
  // to unused and are deleted below.
  auto saved = store.update_session(loaded.id, [&](note::Session& s) {
    changed = true;
    // Sent to the service while the copies were made: its attachments have gone already.
    if (draft_frozen(s)) {
      unused = made_files;
      return false;
    }
    for (auto& a : copies) {
      if (s.attachments.size() >= note::kMaxAttachments) unused.push_back(a.file);
      else s.attachments.push_back(a);
    }
    return true;
  });
  // A record that was not saved holds none of this call's copies.
  std::error_code ec;
  // A frozen record puts every copy into unused, so each branch then removes them all; the
  // error_code overload keeps a missing file from throwing.
  for (const auto& f : saved.ok() ? unused : made_files) std::filesystem::remove(attachments_dir / f, ec);
  if (!saved.ok()) return fail(changed ? RecorderError::Storage : RecorderError::NotFound);
  // A record frozen between the two updates answers with its draft and emits nothing.
  if (draft_frozen(saved.value())) return draft_from_session(saved.value());
  emit_draft(app, saved.value());
  return draft_from_session(saved.value());
}

}  // namespace

zelqo::Task<CommandResult> recorder_add_attachments(zelqo::App& app, const CommandArgs& args) {
  zelqo::Runtime* rt = &app.runtime();
  note::Session loaded;
  // loaded and args are captured by reference, so args must outlive the task; the runtime pointer
  // is taken before the first suspension.
  auto early = co_await zelqo::offload(rt, [&app, &args, &loaded] { return attachments_target(app, args, loaded); });
  if (early) co_return std::move(*early);
  zelqo::OpenFilesDialog dialog;
  dialog.multiple = true;
  dialog.filters.push_back({note::kAttachmentFilterName, note::attachment_extensions()});
  // The dialog's wait holds no thread; the copies (up to 20 files of 25 MiB) are blocking work.
  auto picked = co_await zelqo::on_completion<std::optional<std::vector<zelqo::ChosenFile>>>(
      [&app, &args, &dialog](zelqo::WindowHost::FilesPicked done) {
        // The dialog belongs to the calling window; done resumes the coroutine with the chosen
        // files, or none, which is answered with the unchanged draft.
        app.host().pick_files(args.window, dialog, std::move(done));
      });
  if (!picked) co_return CommandResult(draft_from_session(loaded));
  co_return co_await zelqo::offload(rt, [&app, &loaded, &picked] { return attach_picked(app, loaded, *picked); });
}

CommandResult remove_attachment(zelqo::App& app, RecorderState& rs, const std::optional<std::string>& session_id,
                                const std::string& attachment_id) {
  auto loaded = load_target_session(app, rs, session_id);
  if (!loaded.ok()) return fail(loaded.error());
  const note::SessionStore store = store_of(app);
  auto dir = store.session_dir(loaded->id);
  bool changed = false, removed = false, no_folder = false;
  // A frozen record or an unknown attachment id saves nothing; without a session folder the entry
  // is erased only in this unsaved copy and Storage is answered. The file is deleted inside the
  // callback, before the record is saved.
  auto saved = store.update_session(loaded->id, [&](note::Session& s) {
    changed = true;
    if (draft_frozen(s)) return false;
    auto it = std::find_if(s.attachments.begin(), s.attachments.end(),
                           [&](const note::LocalAttachment& a) { return a.id == attachment_id; });
    if (it == s.attachments.end()) return false;
    // Copied before the erase, which invalidates the iterator.
    const note::LocalAttachment gone = *it;
    s.attachments.erase(it);
    if (!dir.ok()) {
      no_folder = true;
      return false;
    }
    // A name that would reach outside the recording's folder is not deleted.
    if (note::is_safe_relative_file(gone.file)) {
      std::error_code ec;
      std::filesystem::remove(dir.value() / note::kAttachmentsFolder / gone.file, ec);
    }
    removed = true;
    return true;
  });
  if (!saved.ok()) return fail(changed ? RecorderError::Storage : RecorderError::NotFound);
  if (no_folder) return fail(RecorderError::Storage);
  // removed is false both for a frozen record and for an unknown id: the unchanged draft is the
  // answer and no event goes out.
  if (!removed) return draft_from_session(saved.value());
  emit_draft(app, saved.value());
  return draft_from_session(saved.value());
}

CommandResult recorder_remove_attachment(zelqo::App& app, const CommandArgs& args) {
  return remove_attachment(app, app.state<RecorderState>(), args.opt_str("sessionId"), args.str("attachmentId"));
}


}  // namespace zelqo_desktop_lib::recorder
