/*
 * Uploads recorded sessions. A worker thread takes recording ids from the queue and runs one Job
 * per attempt. The Job loads the stored record, creates or reuses a meeting on the service, PUTs
 * each audio chunk to the storage links it gets, marks the upload completed, sends attachments,
 * files the meeting in its folder and deletes the local record. After every step it saves the
 * worker's fields back into the record, so a later attempt resumes where the last one stopped. A
 * Retry makes the worker wait out the next delay and run the whole job again; a Fatal, or running
 * out of delays, marks the record Failed, and JobMemory keeps a created meeting id across attempts
 * when the record could not take it.
 */
#include "upload/worker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "base/utf8.h"
#include "framework/app.h"
#include "framework_core/log.h"
#include "platform/durable_files.h"

namespace zelqo_desktop_lib::upload {

namespace fs = std::filesystem;
using note::LocalAttachment;
using note::Session;
using note::SessionStatus;

namespace {

constexpr std::size_t kTitleChars = 255;
// Upper bound for "meeting_length"; create_meeting_body clamps any longer duration to it.
constexpr std::uint64_t kMaxMeetingSeconds = 86400;

// Whether a file can be opened for reading and is not a folder; the error number otherwise.
int readable_file_error(const fs::path& path) {
  auto checked = platform::check_readable_file(path);
  // 0 means readable, so callers can test the result directly in an if.
  return checked ? 0 : checked.error().value();
}

// Linear scan: uploaded_chunks is an unsorted vector in the order chunks were stored.
bool contains(const std::vector<std::uint64_t>& list, std::uint64_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// path_segment keeps a service id from adding or changing path segments.
std::string meeting_path(std::string_view meeting_id) { return "/meetings/" + path_segment(meeting_id); }

// Waits `seconds` of the clock in slices, ending early when the queue is closed. False when it
// was closed.
bool wait_for_retry(zelqo::Clock& clock, double seconds, const UploadQueue& queue) {
  // Sleeps in slices of at most one second so a close is noticed quickly; 2.5 seconds is slept as
  // 1, 1 and 0.5.
  double left = seconds;
  while (left > 0) {
    if (queue.closed()) return false;
    const double slice = std::min(left, 1.0);
    clock.sleep_for(std::chrono::duration<double>(slice));
    left -= slice;
  }
  // Checked again after the last slice, so a close during the final sleep still stops the worker.
  return !queue.closed();
}

// One attempt at one job.
class Job {
 public:
  // Holds references only; the caller keeps the app, client, clock, store and memory alive for the
  // whole attempt.
  Job(zelqo::App& app, const net::HttpClient& client, zelqo::Clock& clock, const note::SessionStore& store,
      std::string_view id, JobMemory& memory)
      : app_(app), client_(client), clock_(clock), store_(store), id_(id), memory_(memory) {}

  zelqo::Status<UploadError> run();

 private:
  // Gone means the service no longer has the meeting (a 404, or 409 "audio_discarded" when
  // re-requesting links).
  enum class Completion { Done, Gone };

  // Writes the worker's fields of this copy into the stored record (under the store's
  // per-recording lock) and takes the record as saved, with whatever others changed meanwhile.
  // A save that fails (a full disk) is a passing failure.
  zelqo::Status<UploadError> save();
  void emit_progress() {
    emit_upload_progress(app_, id_, rec_.uploaded_chunks.size(), rec_.chunks.size());
  }
  // The links vector is filled only when the result is Done; otherwise it stays as passed in.
  zelqo::Result<Completion, UploadError> meeting_and_links(std::vector<UploadLink>& links);
  zelqo::Result<Completion, UploadError> create_meeting(std::vector<UploadLink>& links);
  zelqo::Result<Completion, UploadError> request_links(const std::vector<std::uint64_t>& indices,
                                                      std::vector<UploadLink>& links);
  zelqo::Status<UploadError> upload_chunks(const std::vector<UploadLink>& links);
  zelqo::Result<Completion, UploadError> complete();
  zelqo::Status<UploadError> upload_attachments();
  zelqo::Status<UploadError> upload_attachment(const std::string& attachment_id);
  void file_in_folder();
  zelqo::Status<UploadError> meeting_gone();
  // Returns a pointer into rec_, which every save() replaces, so callers look the attachment up
  // again after each save instead of keeping the pointer.
  LocalAttachment* attachment(const std::string& attachment_id) {
    for (auto& a : rec_.attachments)
      if (a.id == attachment_id) return &a;
    return nullptr;
  }

  zelqo::App& app_;
  const net::HttpClient& client_;
  zelqo::Clock& clock_;
  const note::SessionStore& store_;
  std::string id_;
  JobMemory& memory_;
  // The working copy of the record; save() swaps in the stored version, so changes others made
  // meanwhile show up here.
  Session rec_;
  // Set in run() from the session folder; chunk and attachment file names are joined onto them.
  fs::path mixed_, attachments_;
};

zelqo::Status<UploadError> Job::save() {
  // Copies only the worker's fields; the rest of the stored record (such as the title or
  // attachments the person edited) stays as stored.
  auto saved = store_.update_session(id_, [this](Session& s) {
    s.status = rec_.status;
    s.last_error = rec_.last_error;
    s.meeting_id = rec_.meeting_id;
    s.uploaded_chunks = rec_.uploaded_chunks;
    // Attachments are matched by id: ones added meanwhile keep their stored values, and ones
    // removed are simply not in s.
    for (auto& a : s.attachments) {
      if (const LocalAttachment* mine = attachment(a.id)) {
        a.remote_id = mine->remote_id;
        a.uploaded = mine->uploaded;
      }
    }
    return true;
  });
  if (!saved) return zelqo::err(save_failure(saved.error()));
  // Replacing rec_ invalidates every LocalAttachment pointer taken from it before.
  rec_ = std::move(*saved);
  // The meeting is in the record now; nothing else need remember it.
  if (rec_.meeting_id == memory_.meeting_id) memory_.meeting_id.reset();
  return zelqo::ok_unit();
}

zelqo::Status<UploadError> Job::run() {
  auto loaded = store_.load_session(id_);
  if (!loaded) return zelqo::err(file_read_failure(loaded.error()));
  rec_ = std::move(*loaded);

  // Any other status ends the attempt as a success without touching the service.
  if (rec_.status != SessionStatus::Ready && rec_.status != SessionStatus::Uploading &&
      rec_.status != SessionStatus::Failed)
    return zelqo::ok_unit();
  // A record with no chunks has nothing to upload; retrying cannot change that, so it is Fatal.
  if (rec_.chunks.empty()) return zelqo::err(UploadError::fatal(std::string(kNothingRecorded)));

  rec_.status = SessionStatus::Uploading;
  rec_.last_error.reset();
  // An earlier attempt's meeting that its record could not take yet.
  if (!rec_.meeting_id && memory_.meeting_id) rec_.meeting_id = memory_.meeting_id;
  // Saved before any network call, so the record shows Uploading and no stale error while it runs.
  if (auto s = save(); !s) return s;
  emit_progress();
  auto dir = store_.session_dir(id_);
  if (!dir) return zelqo::err(file_read_failure(dir.error()));
  mixed_ = *dir / "mixed";
  attachments_ = *dir / "attachments";

  std::vector<UploadLink> links;
  ZELQO_TRY(auto first, meeting_and_links(links));
  if (first == Completion::Gone) return meeting_gone();

  if (auto s = upload_chunks(links); !s) return s;
  // The links may not cover every chunk; with five chunks and links for 0..3, chunk 4 is still
  // missing and the whole job is tried again later.
  if (!missing_chunk_indices(rec_.uploaded_chunks, rec_.chunks.size()).empty())
    return zelqo::err(UploadError::retry(std::string(kNoLinkYetMessage)));

  ZELQO_TRY(auto completed, complete());
  if (completed == Completion::Gone) return meeting_gone();

  // Attachments go after the meeting is marked completed; each one is saved as it finishes.
  if (auto s = upload_attachments(); !s) return s;
  // Best effort: a folder that cannot be set never fails the upload.
  file_in_folder();

  // Taken before the record is deleted, for the done event.
  const std::string meeting_id = rec_.meeting_id.value_or("");
  rec_.status = SessionStatus::Uploaded;
  if (auto s = save(); !s) return s;
  // By this point the record is already saved as Uploaded, so a later run() would find nothing to
  // do.
  if (auto d = store_.delete_session(id_); !d) return zelqo::err(file_read_failure(d.error()));
  emit_upload_done(app_, id_, meeting_id);
  return zelqo::ok_unit();
}

// Without a meeting, the create answer carries the links; with one, links are asked only for
// chunks not yet stored, and none missing goes straight on with no links.
zelqo::Result<Job::Completion, UploadError> Job::meeting_and_links(std::vector<UploadLink>& links) {
  if (!rec_.meeting_id) return create_meeting(links);
  auto missing = missing_chunk_indices(rec_.uploaded_chunks, rec_.chunks.size());
  if (missing.empty()) return Completion::Done;
  return request_links(missing, links);
}

zelqo::Result<Job::Completion, UploadError> Job::create_meeting(std::vector<UploadLink>& links) {
  Json body = create_meeting_body(rec_);
  auto answer = api_call(app_, client_, clock_, "POST", "/meetings", body);
  // Only a Fatal whose message mentions "calendar_event" triggers one second try without that key;
  // a Retry never does.
  if (!answer && !answer.error().is_retry() && answer.error().message.find("calendar_event") != std::string::npos) {
    zelqo::log::warn(kLogTarget, "the server doesn't accept a linked meeting yet; uploading without it");
    body.erase("calendar_event");
    answer = api_call(app_, client_, clock_, "POST", "/meetings", body);
  }
  if (!answer) return zelqo::err(std::move(answer).error());
  const Json& created = *answer;
  auto id = created.is_object() ? created.find("meeting_id") : created.end();
  // A 2xx without a string "meeting_id" is a Retry, since no meeting can be used.
  if (!created.is_object() || id == created.end() || !id->is_string())
    return zelqo::err(UploadError::retry(std::string(kNoMeetingMessage)));
  rec_.meeting_id = id->get<std::string>();
  // Remembered before the save, so if the save fails the next attempt reuses this meeting instead
  // of creating another.
  memory_.meeting_id = rec_.meeting_id;
  ZELQO_TRY_VOID(save());
  links = parse_upload_links(created);
  return Completion::Done;
}

zelqo::Result<Job::Completion, UploadError> Job::request_links(const std::vector<std::uint64_t>& indices,
                                                              std::vector<UploadLink>& links) {
  Json body = Json::object();
  body["chunk_indices"] = chunk_indices_json(indices);
  ZELQO_TRY(auto answer, api_call_with_status(app_, client_, clock_, "POST",
                                              meeting_path(*rec_.meeting_id) + "/re-request-upload-urls", body));
  // 2xx goes on, 404 or 409 "audio_discarded" gives Gone, and anything else ends as Fatal through
  // the error.
  ZELQO_TRY(auto verdict, classify_reupload_answer(answer.status, answer.body));
  if (verdict == ReuploadVerdict::MeetingGone) return Completion::Gone;
  // May be empty; run() then finds the chunks still missing and returns a Retry.
  links = parse_upload_links(answer.body);
  return Completion::Done;
}

zelqo::Status<UploadError> Job::upload_chunks(const std::vector<UploadLink>& links) {
  for (const auto& link : links) {
    // Skips chunks already stored and links whose index has no chunk in this record.
    if (contains(rec_.uploaded_chunks, link.chunk_index) || link.chunk_index >= rec_.chunks.size()) continue;
    // A chunk name that could leave the mixed folder is never read; it ends as a Fatal read
    // failure.
    if (!note::is_safe_relative_file(rec_.chunks[link.chunk_index])) return zelqo::err(file_read_failure(EINVAL));
    const fs::path file = mixed_ / rec_.chunks[link.chunk_index];
    if (int e = readable_file_error(file)) return zelqo::err(file_read_failure(e));
    if (auto put = put_file_to_storage(client_, link.upload_url, "audio/mp4", file); !put) return put;
    // Recorded and saved after each chunk, so a failure later on does not send this chunk again.
    rec_.uploaded_chunks.push_back(link.chunk_index);
    if (auto s = save(); !s) return s;
    emit_progress();
  }
  return zelqo::ok_unit();
}

// Loops at most twice: "repaired" allows one resend of missing chunks before a second refusal is
// Fatal.
zelqo::Result<Job::Completion, UploadError> Job::complete() {
  bool repaired = false;
  while (true) {
    Json body = Json::object();
    body["upload_status"] = "completed";
    ZELQO_TRY(auto answer, api_call_with_status(app_, client_, clock_, "PUT",
                                                meeting_path(*rec_.meeting_id) + "/upload-status", body));
    const long status = answer.status;
    const Json& reply = answer.body;
    std::string code;
    if (reply.is_object() && reply.contains("error") && reply["error"].is_object() &&
        reply["error"].contains("code") && reply["error"]["code"].is_string())
      code = reply["error"]["code"].get<std::string>();

    // A run already in flight, or audio the service discarded, also counts as completed.
    if ((status >= 200 && status <= 299) || (status == 409 && (code == "run_in_flight" || code == "audio_discarded")))
      return Completion::Done;
    if (status == 404) return Completion::Gone;
    // Any other status is Fatal, including a second "chunk_missing" after the repair.
    if (status != 409 || code != "chunk_missing" || repaired)
      return zelqo::err(UploadError::fatal(refusal_message(reply)));

    // The one repair: send the chunks the service says it lacks again.
    repaired = true;
    std::vector<std::uint64_t> kept;
    // Indices outside the record are dropped and duplicates kept once: [2, 2, 9] with five chunks
    // gives [2].
    for (auto i : json_u64_list(reply["error"].value("chunk_indices", Json())))
      if (i < rec_.chunks.size() && !contains(kept, i)) kept.push_back(i);
    if (kept.empty()) return zelqo::err(UploadError::fatal(refusal_message(reply)));
    // Removing them from the uploaded list makes upload_chunks send them again.
    std::erase_if(rec_.uploaded_chunks, [&](std::uint64_t i) { return contains(kept, i); });
    ZELQO_TRY_VOID(save());
    std::vector<UploadLink> links;
    ZELQO_TRY(auto got, request_links(kept, links));
    if (got == Completion::Gone) return Completion::Gone;
    ZELQO_TRY_VOID(upload_chunks(links));
    // A chunk that got no link leaves the repair unfinished, so the whole job is tried again
    // later.
    for (auto i : kept)
      if (!contains(rec_.uploaded_chunks, i)) return zelqo::err(UploadError::retry(std::string(kNoLinkYetMessage)));
  }
}

zelqo::Status<UploadError> Job::upload_attachments() {
  // Taken in stored order; the record is re-read with every save, so an attachment added while
  // the upload runs is sent too, and one removed meanwhile is left alone.
  std::set<std::string> handled;
  // "handled" keeps each attachment to one try per attempt, even one left not uploaded, so the
  // loop always ends.
  while (true) {
    const LocalAttachment* next = nullptr;
    for (const auto& a : rec_.attachments) {
      if (!a.uploaded && !handled.count(a.id)) {
        next = &a;
        break;
      }
    }
    if (!next) return zelqo::ok_unit();
    // The id is copied because upload_attachment saves, and that invalidates "next".
    const std::string attachment_id = next->id;
    handled.insert(attachment_id);
    if (auto s = upload_attachment(attachment_id); !s) return s;
  }
}

zelqo::Status<UploadError> Job::upload_attachment(const std::string& attachment_id) {
  const std::string base = meeting_path(*rec_.meeting_id) + "/attachments";
  const Json empty = Json::object();

  // A remote id means an earlier attempt got a link; confirming may show that file already
  // arrived.
  if (const LocalAttachment* a = attachment(attachment_id); a && a->remote_id) {
    const std::string remote = *a->remote_id;
    ZELQO_TRY(auto confirmed, api_call_with_status(app_, client_, clock_, "POST",
                                                   base + "/" + path_segment(remote) + "/complete", empty));
    if (confirmed.status >= 200 && confirmed.status <= 299) {
      if (LocalAttachment* mine = attachment(attachment_id)) mine->uploaded = true;
      return save();
    }
    (void)api_call_with_status(app_, client_, clock_, "DELETE", base + "/" + path_segment(remote), Json(nullptr));
    if (LocalAttachment* mine = attachment(attachment_id)) mine->remote_id.reset();
  }

  const LocalAttachment* a = attachment(attachment_id);
  if (!a) return zelqo::ok_unit();
  // A copy, because the save below replaces rec_ and would leave a pointer dangling.
  const LocalAttachment att = *a;
  // Checked before the service is asked for a link: a name that leaves the folder is never read.
  if (!note::is_safe_relative_file(att.file)) return zelqo::err(file_read_failure(EINVAL));
  Json body = Json::object();
  body["file_name"] = att.name;
  body["content_type"] = att.content_type;
  body["size_bytes"] = att.size_bytes;
  ZELQO_TRY(auto created, api_call_with_status(app_, client_, clock_, "POST", base, body));
  // A refused attachment is logged and marked uploaded, so later attempts do not ask for it again.
  if (created.status < 200 || created.status > 299) {
    zelqo::log::warn(kLogTarget, "an attachment was refused by the server (" + std::to_string(created.status) +
                                     "); skipping it");
    if (LocalAttachment* mine = attachment(attachment_id)) mine->uploaded = true;
    return save();
  }
  const Json& reply = created.body;
  const Json* remote_id = nullptr;
  const Json* upload_url = nullptr;
  if (reply.is_object()) {
    if (auto at = reply.find("attachment"); at != reply.end() && at->is_object()) {
      if (auto id = at->find("id"); id != at->end() && id->is_string()) remote_id = &*id;
    }
    if (auto u = reply.find("upload_url"); u != reply.end() && u->is_string()) upload_url = &*u;
  }
  // The link is unusable without both an id and a URL; that is a Retry.
  if (!remote_id || !upload_url) return zelqo::err(UploadError::retry(std::string(kNoAttachmentLinkMessage)));
  const std::string remote = remote_id->get<std::string>();
  const std::string url = upload_url->get<std::string>();
  // Saved before the PUT, so a later attempt can confirm or delete this remote attachment instead
  // of creating another.
  if (LocalAttachment* mine = attachment(attachment_id)) mine->remote_id = remote;
  if (auto s = save(); !s) return s;
  if (!attachment(attachment_id)) return zelqo::ok_unit();  // removed by the person meanwhile

  const fs::path file = attachments_ / att.file;
  if (int e = readable_file_error(file)) return zelqo::err(file_read_failure(e));
  if (auto put = put_file_to_storage(client_, url, att.content_type, file); !put) return put;

  ZELQO_TRY(auto confirmed, api_call_with_status(app_, client_, clock_, "POST",
                                                 base + "/" + path_segment(remote) + "/complete", empty));
  // A stored file that is not confirmed is a Retry; the saved remote id lets the next attempt try
  // the confirmation first.
  if (confirmed.status < 200 || confirmed.status > 299)
    return zelqo::err(UploadError::retry("Attachment not confirmed (" + std::to_string(confirmed.status) + ")"));
  if (LocalAttachment* mine = attachment(attachment_id)) mine->uploaded = true;
  return save();
}

void Job::file_in_folder() {
  if (!rec_.folder_id) return;
  Json body = Json::object();
  body["folder_id"] = *rec_.folder_id;
  auto filed = api_call(app_, client_, clock_, "PUT", meeting_path(*rec_.meeting_id), body);
  if (!filed) zelqo::log::warn(kLogTarget, "could not file a recording in its folder: " + debug_form(filed.error()));
}

// Forgets the meeting and every stored chunk, so the person's next upload creates a new meeting
// and sends everything again.
zelqo::Status<UploadError> Job::meeting_gone() {
  zelqo::log::warn(kLogTarget,
                   "the server no longer has this recording's meeting; waiting for the person to upload or discard it");
  rec_.meeting_id.reset();
  memory_.meeting_id.reset();
  rec_.uploaded_chunks.clear();
  if (auto s = save(); !s) return s;
  // Fatal, so the worker marks the record Failed instead of retrying.
  return zelqo::err(UploadError::fatal(std::string(kMeetingGoneMessage)));
}

}  // namespace

// Long timeout for large chunks, HTTPS only, and no default headers, so storage PUTs carry none of
// the client's headers.
net::HttpClientSettings upload_client_settings() {
  net::HttpClientSettings s = net::base_settings();
  s.timeout = std::chrono::seconds(600);
  s.user_agent = std::string(net::user_agent());
  s.https_only = true;
  s.default_headers.clear();
  return s;
}

zelqo::Result<net::HttpClient, net::HttpError> build_upload_client() {
  return net::HttpClient::create(upload_client_settings());
}

// Does nothing when no Uploader is registered, so the id is dropped.
void queue_upload(zelqo::App& app, std::string id) {
  if (auto uploader = app.try_state<Uploader>()) uploader->send(std::move(id));
}

Json create_meeting_body(const Session& session) {
  Json body = Json::object();
  body["number_of_chunks"] = session.chunks.size();
  // Length examples: 0.4 gives 1, 90.5 gives 91, NaN gives 1, and 100000 gives 86400.
  double rounded = std::round(session.duration_seconds);  // halves away from zero
  std::uint64_t length = 1;
  if (std::isfinite(rounded) && rounded > 1)
    length = rounded >= static_cast<double>(kMaxMeetingSeconds) ? kMaxMeetingSeconds
                                                                 : static_cast<std::uint64_t>(rounded);
  body["meeting_length"] = length;
  body["source"] = "desktop";
  body["recorded_at"] = session.started_at;
  if (session.title) {
    std::string_view trimmed = zelqo::utf8::trim(*session.title);
    // The title is trimmed, then cut to its first 255 characters.
    if (!trimmed.empty()) body["title"] = std::string(zelqo::utf8::first_chars(trimmed, kTitleChars));
  }
  // Notes are sent as written; only blank ones are left out.
  if (session.user_notes && !zelqo::utf8::is_blank(*session.user_notes)) body["user_notes"] = *session.user_notes;
  if (session.calendar_event) body["calendar_event"] = Json(*session.calendar_event);
  return body;
}

zelqo::Status<UploadError> upload_session(zelqo::App& app, const net::HttpClient& client, zelqo::Clock& clock,
                                          const note::SessionStore& store, std::string_view id, JobMemory& memory) {
  Job job(app, client, clock, store, id, memory);
  return job.run();
}

// A fresh memory: a meeting created here but not saved to the record is forgotten once the call
// returns.
zelqo::Status<UploadError> upload_session(zelqo::App& app, const net::HttpClient& client, zelqo::Clock& clock,
                                          const note::SessionStore& store, std::string_view id) {
  JobMemory memory;
  return upload_session(app, client, clock, store, id, memory);
}

// The result of emitting is ignored; progress events are only informative.
void emit_upload_progress(zelqo::App& app, std::string_view id, std::uint64_t uploaded, std::uint64_t total) {
  Json payload = Json::object();
  payload["sessionId"] = std::string(id);
  payload["uploaded"] = uploaded;
  payload["total"] = total;
  (void)app.emit("upload://progress", payload);
}

void emit_upload_failed(zelqo::App& app, std::string_view id, std::string_view message, bool retrying) {
  Json payload = Json::object();
  payload["sessionId"] = std::string(id);
  payload["message"] = std::string(message);
  payload["retrying"] = retrying;
  (void)app.emit("upload://failed", payload);
}

void emit_upload_done(zelqo::App& app, std::string_view id, std::string_view meeting_id) {
  Json payload = Json::object();
  payload["sessionId"] = std::string(id);
  payload["meetingId"] = std::string(meeting_id);
  (void)app.emit("upload://done", payload);
}

void upload_worker(zelqo::App& app, std::shared_ptr<UploadQueue> queue, zelqo::Clock& clock,
                   const note::SessionStore& store, const std::function<void()>& before_attempt) {
  auto client = build_upload_client();
  if (!client) {
    zelqo::log::error(kLogTarget, "failed to build the upload client");
    queue->close();  // later ids are dropped rather than kept for nobody
    return;
  }
  // Per recording for the life of the worker: a meeting whose record could not take it is still
  // known when the person sends the recording again.
  std::map<std::string, JobMemory> memories;
  // Ends when recv gives no id.
  while (auto id = queue->recv()) {
    std::size_t failures = 0;
    // Created on first use; it survives the retries below and is erased at the end only when it
    // holds no meeting.
    JobMemory& memory = memories[*id];
    while (true) {
      // Runs before every attempt, including each retry.
      if (before_attempt) before_attempt();
      auto attempt = upload_session(app, *client, clock, store, *id, memory);
      if (attempt) break;
      const UploadError& e = attempt.error();
      // Retries only while delays remain; once every delay has been used, the next Retry is
      // handled like a Fatal.
      if (e.is_retry() && failures < kRetryDelaysSeconds.size()) {
        zelqo::log::warn(kLogTarget, "upload of a recording will be retried: " + e.message);
        emit_upload_failed(app, *id, e.message, true);
        // A close during the wait ends the worker at once, leaving the record as the attempt saved
        // it.
        if (!wait_for_retry(clock, kRetryDelaysSeconds[failures], *queue)) return;
        ++failures;
        continue;
      }
      zelqo::log::error(kLogTarget, "upload of a recording failed: " + e.message);
      // The record is marked Failed with the message.
      auto marked = store.update_session(*id, [&e, &memory](Session& s) {
        s.status = SessionStatus::Failed;
        s.last_error = e.message;
        // The meeting made for it, so that the person's upload goes on with that one.
        if (!s.meeting_id && memory.meeting_id) s.meeting_id = memory.meeting_id;
        return true;
      });
      // The memory is cleared only once the stored record holds the same meeting.
      if (marked && marked->meeting_id == memory.meeting_id) memory.meeting_id.reset();
      emit_upload_failed(app, *id, e.message, false);
      break;
    }
    if (!memory.meeting_id) memories.erase(*id);
  }
}

void upload_worker(zelqo::App& app, std::shared_ptr<UploadQueue> queue, zelqo::Clock& clock) {
  // Uses the default sessions folder.
  const note::SessionStore store;
  upload_worker(app, std::move(queue), clock, store);
}

zelqo::Status<> start_upload_worker(zelqo::App& app, UploadWorkerOptions options) {
  auto queue = std::make_shared<UploadQueue>();
  // Fails when an Uploader is already managed, so at most one worker is started per app.
  if (!app.manage(std::make_shared<Uploader>(queue)))
    return zelqo::err(std::string("the upload queue is already registered"));
  // The clock is used by pointer on the worker thread, so a supplied clock must outlive the
  // worker.
  zelqo::Clock* clock = options.clock ? options.clock : &zelqo::system_clock();
  note::SessionStore store = options.sessions_folder ? note::SessionStore(*options.sessions_folder)
                                                     : note::SessionStore();
  // app is captured by reference, while the queue, store and hook are moved into the thread.
  app.runtime().spawn([&app, queue, clock, store = std::move(store), before = std::move(options.before_attempt)] {
    upload_worker(app, queue, *clock, store, before);
  });
  return zelqo::ok_unit();
}

void stop_upload_worker(zelqo::App& app) {
  // Closing does not interrupt an attempt in progress; a retry wait notices the close within one
  // slice.
  if (auto uploader = app.try_state<Uploader>()) uploader->close();
}

}  // namespace zelqo_desktop_lib::upload
