#include "dsp/finalize.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include "dsp/manifest.h"
#include "dsp/unlisted.h"
#include "platform/codec.h"

namespace zelqo_desktop_lib::dsp {

std::string failure_message(std::int32_t n) {
  // -1 is the one number with its own wording; any other number is shown inside the generic
  // message.
  if (n == -1) return "Nothing was recorded.";
  return "The recording could not be prepared (error " + std::to_string(n) + ").";
}

bool for_want_of_space(const MixError& error) {
  if (error.failure != MixFailure::ChunkWrite && error.failure != MixFailure::OutputFolder) return false;
  // The writers report the system's own text for the error number, after the step that failed.
  const auto names = [&](int errnum) {
    const std::string_view text = std::strerror(errnum);
    const std::string_view d = error.detail;
    // Matches when the detail is exactly the error text or ends with ": " followed by it, as in
    // "writing chunk: <text of ENOSPC>". The same words elsewhere in the detail do not count.
    return !text.empty() && d.ends_with(text) && (d.size() == text.size() || d.substr(0, d.size() - text.size()).ends_with(": "));
  };
#ifdef EDQUOT
  // EDQUOT is checked only on platforms that define it.
  if (names(EDQUOT)) return true;
#endif
  return names(ENOSPC);
}

std::vector<std::string> chunk_names(std::int32_t n) {
  std::vector<std::string> names;
  // Zero or a negative n gives no names.
  for (std::int32_t i = 0; i < n; ++i) names.push_back(mixer::chunk_name(static_cast<std::size_t>(i)));
  return names;
}

FinalizeOutcome finalize_session(const note::SessionStore& store, std::string_view session_id,
                                 const FinalizeHooks& hooks, const mixer::MixOptions& options) {
  FinalizeOutcome out;
  auto session = store.load_session(session_id);
  // A missing session or folder returns NotFound with only the detail set: nothing is saved and no
  // event is sent.
  if (!session.ok()) {
    out.detail = session.error().message;
    return out;
  }
  auto folder = store.session_dir(session_id);
  if (!folder.ok()) {
    out.detail = folder.error().message;
    return out;
  }
  const std::string id(session_id);

  auto text = manifest::read_manifest_file(folder.value() / manifest::kManifestFileName);
  auto backend = platform::audio::make_audio_backend();
  backend->startup();
  manifest::list_unlisted_segments(folder.value(), text, *backend);
  auto mixed = mixer::mix_session(text, folder.value(), folder.value() / "mixed", *backend, options);
  // The backend is shut down before the result is looked at, so neither branch below uses it.
  backend->shutdown();

  if (mixed.ok()) {
    const std::size_t chunks = mixed.value();
    const auto n = static_cast<std::int32_t>(
        std::min<std::size_t>(chunks, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
    // The kind is set before saving, so a failed save still reports Ready, with saved false and
    // the store's message as the detail.
    out.kind = FinalizeOutcome::Kind::Ready;
    out.n = n;
    auto saved = store.update_session(session_id, [&](note::Session& s) {
      s.chunks = chunk_names(n);
      s.status = note::SessionStatus::Ready;
      return true;
    });
    out.saved = saved.ok();
    if (!saved.ok()) {
      out.detail = saved.error().message;
      return out;
    }
    // The upload is queued only after "ready" has been saved.
    if (hooks.queue_upload) hooks.queue_upload(id);
    return out;
  }

  const std::int32_t n = shown_number(mixed.error().failure);
  // A full disk is no fault of the segments: the recording waits, "stopped", for space.
  const bool no_space = for_want_of_space(mixed.error());
  const std::string message = no_space ? std::string(kNoSpaceMessage) : failure_message(n);
  out.kind = no_space ? FinalizeOutcome::Kind::NoSpace : FinalizeOutcome::Kind::Failed;
  out.n = n;
  out.detail = mixed.error().detail;
  auto saved = store.update_session(session_id, [&](note::Session& s) {
    // For a full disk the status stays as it was and only the last error changes, so the recording
    // can be finalised again later.
    if (!no_space) s.status = note::SessionStatus::Failed;
    s.last_error = message;
    return true;
  });
  out.saved = saved.ok();
  // The event is sent whatever the save returned; retrying tells the page whether the recording
  // will be prepared again.
  if (hooks.emit) {
    nlohmann::ordered_json payload;
    payload["sessionId"] = id;
    payload["message"] = message;
    payload["retrying"] = no_space;
    hooks.emit("upload://failed", payload);
  }
  return out;
}

}  // namespace zelqo_desktop_lib::dsp
