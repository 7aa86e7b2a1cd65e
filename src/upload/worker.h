// The upload worker: one long-lived task that takes recording ids from the upload queue, one
// job at a time, and sends each recording to the service (the meeting, its chunks, the
// completion, the attachments, the folder), retrying passing failures after 5, 20, 60, 300 and
// 900 seconds. The pages follow it through "upload://progress", "upload://done" and
// "upload://failed".
//
// Every write of a record goes through SessionStore::update_session and changes only the
// worker's own fields ("status", "lastError", "meetingId", "uploadedChunks", and per attachment
// "remoteId" and "uploaded"), so that a draft edit made while an upload runs is kept.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/clock.h"
#include "framework/result.h"
#include "framework/runtime.h"
#include "net/http_client.h"
#include "note/session.h"
#include "note/session_store.h"
#include "upload/api.h"

namespace zelqo {
class App;
}

namespace zelqo_desktop_lib::upload {

// Unbounded, first in first out; items are recording ids.
using UploadQueue = zelqo::Channel<std::string>;

// The sending side of the upload queue, registered as a managed state.
class Uploader {
 public:
  static constexpr std::string_view kTypeName = "zelqo_desktop_lib::upload::Uploader";

  explicit Uploader(std::shared_ptr<UploadQueue> queue) : queue_(std::move(queue)) {}

  // Never waits; an id sent after the worker has ended is dropped.
  void send(std::string id) const { (void)queue_->send(std::move(id)); }
  // Ends the worker: it finishes the job it is on (a retry wait is cut short) and returns.
  void close() const { queue_->close(); }
  const std::shared_ptr<UploadQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<UploadQueue> queue_;
};

// Waits after the 1st to 5th passing failure of a job; a 6th is final.
inline constexpr std::array<double, 5> kRetryDelaysSeconds = {5, 20, 60, 300, 900};

inline constexpr std::string_view kNothingRecorded = "Nothing was recorded";
inline constexpr std::string_view kNoMeetingMessage = "The server did not return a meeting";
inline constexpr std::string_view kNoLinkYetMessage = "Some files have no upload link yet";
inline constexpr std::string_view kMeetingGoneMessage =
    "The note made for this recording is gone from Zelqo. Uploading it again makes a new note.";
inline constexpr std::string_view kNoAttachmentLinkMessage = "The server did not return an attachment upload link";

// The worker's own client: 600 s per whole request (a chunk's upload to storage; the calls to
// the service's API keep its own 20 s), the user agent, no redirects, https only, no default
// headers.
net::HttpClientSettings upload_client_settings();
zelqo::Result<net::HttpClient, net::HttpError> build_upload_client();

// Looks up Uploader and sends the id; without one the id is dropped.
void queue_upload(zelqo::App& app, std::string id);

// The body of POST "/meetings" for a record.
Json create_meeting_body(const note::Session& session);

// What a job keeps from one attempt to the next: the meeting the service made for it, until its
// record holds it (a save that failed must not make the next attempt create another).
struct JobMemory {
  std::optional<std::string> meeting_id;
};

// One attempt at one job. Statuses other than "ready", "uploading" and "failed" end at once as
// a success with no event and no change.
zelqo::Status<UploadError> upload_session(zelqo::App& app, const net::HttpClient& client, zelqo::Clock& clock,
                                          const note::SessionStore& store, std::string_view id);
zelqo::Status<UploadError> upload_session(zelqo::App& app, const net::HttpClient& client, zelqo::Clock& clock,
                                          const note::SessionStore& store, std::string_view id, JobMemory& memory);

// The long-lived task: returns when the queue is closed and drained (or, when it is closed
// during a retry wait, at once; the record stays "uploading" for the next start).
// `before_attempt`, when given, runs before every attempt of every job.
void upload_worker(zelqo::App& app, std::shared_ptr<UploadQueue> queue, zelqo::Clock& clock,
                   const note::SessionStore& store, const std::function<void()>& before_attempt = {});
void upload_worker(zelqo::App& app, std::shared_ptr<UploadQueue> queue, zelqo::Clock& clock);

// The events' payloads; a failure to emit is ignored.
void emit_upload_progress(zelqo::App& app, std::string_view id, std::uint64_t uploaded, std::uint64_t total);
void emit_upload_failed(zelqo::App& app, std::string_view id, std::string_view message, bool retrying);
void emit_upload_done(zelqo::App& app, std::string_view id, std::string_view meeting_id);

struct UploadWorkerOptions {
  zelqo::Clock* clock = nullptr;                        // null: the system clock
  std::optional<std::filesystem::path> sessions_folder;  // none: the application's
  // Runs before every attempt (the setup hook finalises there what waited for disk space).
  std::function<void()> before_attempt;
};

// For the setup hook: creates the queue, registers Uploader and spawns the worker on the
// runtime. Fails (and starts nothing) when an Uploader is already registered.
zelqo::Status<> start_upload_worker(zelqo::App& app, UploadWorkerOptions options = {});
// Closes the registered queue (at exit), so that the worker's task ends.
void stop_upload_worker(zelqo::App& app);


}  // namespace zelqo_desktop_lib::upload
