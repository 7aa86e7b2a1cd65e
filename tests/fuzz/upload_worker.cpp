// The upload worker on a fuzzed record with the service scripted: the first section is the
// recording's "session.json", the others are the answers to its requests in order (STATUS
// line, then the body). The worker may send only files inside the recording's folder, and a
// record it saves keeps every field that is not its own.
#include <fstream>
#include <iterator>

#include "auth/auth_state.h"
#include "fuzz_support.h"
#include "note/session_store.h"
#include "support/auth_fake_clock.h"
#include "upload/worker.h"

namespace up = zelqo_desktop_lib::upload;
namespace note = zelqo_desktop_lib::note;
namespace auth = zelqo_desktop_lib::auth;

namespace {

constexpr const char* kId = "0a6f6d1e-3c52-4c61-9a0e-6c4b1d2e7f10";
constexpr std::string_view kSecret = "not-for-upload-3f9a";

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  auto f = std::filesystem::weakly_canonical(file).string();
  auto d = std::filesystem::weakly_canonical(folder).string() + "/";
  return f.compare(0, d.size(), d) == 0;
}

// The record without the worker's own fields.
note::Session others_fields(note::Session s) {
  s.status = note::SessionStatus::Ready;
  s.last_error.reset();
  s.meeting_id.reset();
  s.uploaded_chunks.clear();
  for (auto& a : s.attachments) {
    a.remote_id.reset();
    a.uploaded = false;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zelqo::fuzz::MemorySecrets secrets;
  auto parts = zelqo::fuzz::sections(zelqo::fuzz::text_of(data, size));
  std::vector<std::string_view> answers(parts.begin() + 1, parts.end());
  zelqo::fuzz::Script script(answers);

  auto root = zelqo::fuzz::fresh_folder("upload");
  auto sessions = root / "sessions";
  auto folder = sessions / kId;
  std::filesystem::create_directories(folder / "mixed");
  std::filesystem::create_directories(folder / "attachments");
  for (const char* f : {"mixed/chunk_0.m4a", "mixed/chunk_1.m4a", "attachments/a.pdf"})
    zelqo::fuzz::write_file(folder / f, "bytes of " + std::string(f));
  zelqo::fuzz::write_file(root / "secret.txt", kSecret);
  zelqo::fuzz::write_file(folder / note::kSessionFileName, parts[0]);
  const auto before = note::read_session_file(folder);

  auto app = zelqo::fuzz::headless_app();
  FUZZ_CHECK(secrets.save("ai.hollarn.desktop", "refresh_token", "refresh-0").ok());
  auto state = std::make_shared<auth::AuthState>(script.client(), secrets);
  auth::set_cached_access_token(*state, std::string("access-0"));
  app->manage(state);

  zelqo::test::FakeClock clock;
  note::SessionStore store(sessions);
  (void)up::upload_session(*app, script.client(), clock, store, kId);

  for (const auto& request : script.requests()) {
    if (request.body_file) FUZZ_CHECK(inside(*request.body_file, folder));
    if (request.body) FUZZ_CHECK(request.body->find(kSecret) == std::string::npos);
  }
  auto after = note::read_session_file(folder);
  if (before && after) FUZZ_CHECK(others_fields(*after) == others_fields(*before));
  return 0;
}
