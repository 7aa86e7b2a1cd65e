// session.json: the record reader, the writers' round trip, and start-up recovery of a folder
// holding the fuzzed record next to another recording that must come through untouched.
#include <fstream>
#include <iterator>

#include "fuzz_support.h"
#include "recorder/recovery.h"
#include "note/session.h"
#include "note/session_store.h"

namespace note = zelqo_desktop_lib::note;

namespace {

constexpr const char* kFuzzed = "0a6f6d1e-3c52-4c61-9a0e-6c4b1d2e7f10";
constexpr const char* kOther = "5b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = zelqo::fuzz::text_of(data, size);

  auto parsed = note::parse_session(text);
  if (parsed) {
    // Whatever reads is written back so that it reads as the same record, in both forms.
    auto pretty = note::parse_session(note::session_file_text(*parsed));
    FUZZ_CHECK(pretty.ok() && *pretty == *parsed);
    auto compact = note::parse_session(note::session_json(*parsed));
    FUZZ_CHECK(compact.ok() && *compact == *parsed);
  }

  auto sessions = zelqo::fuzz::fresh_folder("sessions");
  std::filesystem::create_directories(sessions / kFuzzed);
  zelqo::fuzz::write_file(sessions / kFuzzed / note::kSessionFileName, text);
  note::Session other;
  other.id = kOther;
  other.status = note::SessionStatus::Failed;
  other.started_at = "2026-01-02T03:04:05Z";
  other.chunks = {"chunk_0.m4a"};
  std::filesystem::create_directories(sessions / kOther);
  FUZZ_CHECK(note::write_session_file(sessions / kOther, other).ok());
  const auto other_bytes = read_all(sessions / kOther / note::kSessionFileName);

  std::vector<std::string> acted;
  note::SessionStore store(sessions);
  zelqo_desktop_lib::recorder::recover_sessions(store, {[&](const std::string& id) { acted.push_back(id); },
                                              [&](const std::string& id) { acted.push_back(id); }});
  // A record can only ever get its own folder acted on.
  for (const auto& id : acted) FUZZ_CHECK(id == kFuzzed);
  FUZZ_CHECK(read_all(sessions / kOther / note::kSessionFileName) == other_bytes);
  for (const auto& s : store.list_sessions()) FUZZ_CHECK(s.id == kFuzzed || s.id == kOther);
  return 0;
}
