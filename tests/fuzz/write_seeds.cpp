// Writes the harnesses' seeds with the program's own writers (records, manifest lines, window
// state, settings, launch messages, an encoded segment, the dispatcher's table), so that the
// fuzzers start from what the program itself produces. Usage: zelqo-fuzz-seeds SEEDS_FOLDER
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "auth/encoding.h"
#include "capture/manifest.h"
#include "framework/assets/assets.h"
#include "framework/single_instance.h"
#include "framework/window_state.h"
#include "framework/commands.h"
#include "meeting_state/settings.h"
#include "note/session.h"
#include "platform/codec.h"

namespace fs = std::filesystem;
namespace lib = zelqo_desktop_lib;
namespace note = zelqo_desktop_lib::note;

namespace {

fs::path g_root;

void seed(const std::string& harness, const std::string& name, const std::string& bytes) {
  fs::create_directories(g_root / harness);
  std::ofstream(g_root / harness / name, std::ios::binary) << bytes;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\n--\n" : "") + parts[i];
  return out;
}

note::Session full_session() {
  note::Session s;
  s.id = "0a6f6d1e-3c52-4c61-9a0e-6c4b1d2e7f10";
  s.status = note::SessionStatus::Ready;
  s.started_at = "2026-03-04T09:30:00Z";
  s.duration_seconds = 1834.5;
  s.title = "Weekly planning";
  s.folder_id = "fld_1";
  s.user_notes = "agenda\n- budget";
  s.chunks = {"chunk_0.m4a", "chunk_1.m4a"};
  s.uploaded_chunks = {0};
  s.calendar_event = nlohmann::json{{"id", "ev1"}, {"title", "Planning"}, {"start", "2026-03-04T09:30:00Z"}};
  s.attachments.push_back({"att1", "slides.pdf", "a.pdf", 14, "application/pdf", std::nullopt, false});
  return s;
}

std::string jwt(std::uint64_t exp) {
  return lib::auth::base64url_encode(R"({"alg":"HS256"})") + "." +
         lib::auth::base64url_encode(R"({"sub":"u1","exp":)" + std::to_string(exp) + "}") + ".c2ln";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEEDS_FOLDER\n", argv[0]);
    return 2;
  }
  g_root = argv[1];

  // session.json in both forms, a bare new record, and one for each status.
  auto s = full_session();
  seed("session", "full.json", note::session_file_text(s));
  seed("session", "full-compact.json", note::session_json(s));
  note::Session bare;
  bare.id = s.id;
  bare.started_at = s.started_at;
  seed("session", "new.json", note::session_file_text(bare));
  for (auto st : {note::SessionStatus::Stopped, note::SessionStatus::Uploaded, note::SessionStatus::Failed}) {
    bare.status = st;
    seed("session", std::string(note::status_word(st)) + ".json", note::session_file_text(bare));
  }

  // The upload worker: a ready record and the service's answers to a whole upload.
  const std::string meeting = R"(200
{"meeting_id":"m_1","upload_urls":[{"chunk_index":1,"upload_url":"https://storage.example/c1"}]})";
  seed("upload_worker", "whole.txt",
       join({note::session_file_text(s), meeting, "200\n{}", "200\n{}",
             R"(200
{"attachment":{"id":"r1"},"upload_url":"https://storage.example/a1"})",
             "200\n{}", "200\n{}", "200\n{}"}));
  auto resumed = s;
  resumed.status = note::SessionStatus::Uploading;
  resumed.meeting_id = "m_1";
  seed("upload_worker", "resume.txt",
       join({note::session_file_text(resumed),
             R"(200
{"upload_urls":[{"chunk_index":1,"upload_url":"https://storage.example/c1"}]})",
             "200\n{}", R"(409
{"error":{"code":"missing_chunks","chunk_indices":[0]}})"}));
  seed("upload_worker", "refused.txt", join({note::session_file_text(s), "401\n{}", "200\n{\"accessToken\":\"a2\",\"refreshToken\":\"r2\"}", "500\n{\"error\":{\"message\":\"busy\"}}"}));

  // segments.jsonl as the track writers write it.
  std::string manifest;
  for (std::uint64_t i = 0; i < 3; ++i) {
    manifest += lib::capture::segment_record_line({"mic", i, "mic/" + std::to_string(100000 + i).substr(1) + ".m4a",
                                                   i * 30.0, 48000 * 30});
    manifest += lib::capture::segment_record_line({"system", i, "system/" + std::to_string(100000 + i).substr(1) + ".m4a",
                                                   i * 30.0 + 0.02, 48000 * 30});
  }
  seed("manifest", "two-tracks.jsonl", manifest);

  // .window-state.json as the plugin saves it.
  {
    auto tmp = fs::temp_directory_path() / ("zelqo-seeds-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    zelqo::window_state::Store store(tmp / zelqo::window_state::kFileName);
    store.put("main", {1280, 820, 40, 60, false, true, false});
    store.put("dock", {360, 72, 1500, 900, false, false, false});
    (void)store.save();
    std::ifstream in(tmp / zelqo::window_state::kFileName);
    seed("window_state", "saved.json", std::string(std::istreambuf_iterator<char>(in), {}));
    fs::remove_all(tmp);
  }

  // meeting-detection.json and a patch.
  lib::meeting_detector::MeetingSettings ms;
  ms.app_overrides = {{"zoom.us", lib::meeting_detector::MeetingMode::Auto}, {"teams", lib::meeting_detector::MeetingMode::Off}};
  ms.end_grace_minutes = 3;
  seed("meeting_settings", "settings.json", lib::meeting_detector::settings_file_text(ms));
  seed("meeting_settings", "patch.json",
       R"({"mode":"auto","endGraceMinutes":5,"silenceStopMinutes":null,"appOverrides":{"Zoom.us":null,"slack":"ask"}})");

  // The update manifest with a public key, a signature made by it and the bytes it signs (a
  // throw-away key made for these seeds: the program has no writer of these).
  const std::string update_pub = R"(untrusted comment: minisign public key 7632E2900E771138
RWQ4EXcOkOIydjrGnLokf6RpFS+uRGcy5ZBSt1v5/QMSmxesbbiLw3H5
)";
  const std::string update_sig = R"(untrusted comment: signature from minisign secret key
RUQ4EXcOkOIydmFI2MbkP3uQBnqwyAhDR9uG/96FTvJ8QQ1JE/EtMHSo0K9k9uKxb8Mq+FcZWhX79fB8rPWB4Uo/57MMDP6MWAY=
trusted comment: timestamp:1765800000	file:a.tar.gz
CJEWJTXCSlM0gTmEFppfNVWr+8Q2UybvDzSzyNc+nOWY/sLYM2hnrrAl28qawJ3SvWiecorF0kEw1x/0B5YhBA==
)";
  seed("update_manifest", "signed.txt",
       join({R"({"version":"0.2.17","notes":"Fixes","pub_date":"2026-12-15T12:00:00Z","platforms":)"
             R"({"linux-x86_64":{"url":"https://downloads.example/zelqo-0.2.17.tar.gz","signature":"x"}}})",
             "0.2.16", update_pub, update_sig, R"(update archive bytes
)"}));
  seed("update_manifest", "pre-release.txt",
       join({R"({"version":"1.0.0-beta.11","notes":null,"platforms":{"linux-x86_64":{"url":"https://d.example/a","signature":"s"}}})",
             "1.0.0-beta.2"}));
  seed("update_manifest", "older.txt", join({R"({"version":"v0.2.9","platforms":{}})", "0.2.16+build.7"}));

  // The single-instance message of a launch with a link, and deep links.
  const std::string pending = "c2lnbi1pbi1zdGF0ZS0xMg";
  const std::string sign_in = "hollarn://oauth/callback?code=abc123&state=" + pending;
  seed("launch_message", "link.json", zelqo::single_instance::encode_launch({{"/usr/bin/zelqo", sign_in}, "/home/p"}));
  seed("launch_message", "plain.json", zelqo::single_instance::encode_launch({{"/usr/bin/zelqo"}, "/"}));
  seed("deeplink", "sign-in.txt", sign_in);
  seed("deeplink", "denied.txt", "hollarn://oauth/callback?error=access_denied&state=" + pending);
  seed("deeplink", "integrations.txt", "hollarn://integrations/callback?toolkit=slack&error=t%C3%A9st%0A");
  seed("deeplink", "event.json", nlohmann::json::array({sign_in, "hollarn://integrations/callback?toolkit=gcal"}).dump());

  // URLs the windows see: the program's pages and links out.
  const std::string origin = zelqo::assets::scheme_origin();
  seed("url_hooks", "page.txt", origin + "/index.html?x=1#top");
  seed("url_hooks", "external.txt", "https://example.com:8443/a/../b?q=%20#f");
  seed("url_hooks", "mailto.txt", "mailto:someone@example.com");
  seed("url_hooks", "userinfo.txt", "http://user:pw@[::1]:80/x");

  // The headless host's lines: a call of every command with its arguments as the table lists
  // them, and the host's other lines.
  std::string lines;
  int id = 1;
  for (const auto& c : zelqo::command_table()) {
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
    for (const auto& a : c.args) {
      switch (a.kind) {
        case zelqo::ArgKind::String: args[a.key] = "text"; break;
        case zelqo::ArgKind::OptionalString: args[a.key] = nullptr; break;
        case zelqo::ArgKind::Boolean: args[a.key] = true; break;
        case zelqo::ArgKind::Record: args[a.key] = nlohmann::ordered_json::object(); break;
        default: break;
      }
    }
    nlohmann::ordered_json line{{"id", id++}, {"window", "main"}, {"cmd", std::string(c.name)}, {"args", args}};
    if (c.name == "save_file") {
      line.erase("args");
      line["body_base64"] = "aGVsbG8=";
      line["headers"] = {{"X-File-Name", "a.txt"}};
    }
    seed("dispatch_line", std::string(c.name) + ".jsonl", line.dump() + "\n");
    lines += line.dump() + "\n";
  }
  seed("dispatch_line", "all.jsonl", lines);
  seed("dispatch_line", "host-lines.jsonl",
       "{\"navigate\":\"" + origin + "/index.html\",\"window\":\"main\"}\n"
       "{\"new_window\":\"https://example.com/\",\"window\":\"dock\"}\n"
       "{\"download\":\"https://example.com/f.zip\",\"window\":\"main\"}\n"
       "{\"cmd\":\"plugin:event|listen\",\"args\":{\"event\":\"upload://done\",\"handler\":1},\"id\":9}\n"
       "{\"second_launch\":[\"/usr/bin/zelqo\",\"" + sign_in + "\"]}\n"
       "{\"close\":\"dock\"}\n");

  // Tokens and the sign-in and refresh answers.
  seed("auth_answers", "fresh.txt", jwt(4102444800));
  seed("auth_answers", "expired-refresh.txt",
       join({jwt(1000), R"(200
{"accessToken":")" + jwt(4102444800) + R"(","refreshToken":"r1"})",
             R"(200
{"tokens":{"access":"a1","refresh":"r1"},"user":{"id":"u1","email":"p@example.com"}})"}));
  seed("auth_answers", "refused.txt", join({jwt(1000), "401\n{\"error\":\"invalid\"}", "500\n", "x"}));

  // The meetings API's and the calendar's answers.
  seed("service_answers", "meeting.txt", meeting);
  seed("service_answers", "gone.txt", "409\n{\"error\":{\"code\":\"audio_discarded\",\"message\":\"gone\"}}");
  seed("service_answers", "missing.txt", "409\n{\"error\":{\"code\":\"missing_chunks\",\"chunk_indices\":[0,2]}}");
  seed("service_answers", "events.txt",
       "200\n{\"events\":[{\"id\":\"e1\",\"start\":\"2026-03-04T09:30:00+01:00\",\"title\":\"Planning\"}]}");
  seed("service_answers", "limited.txt", "429\n{\"message\":\"slow down\"}");

  // A quarter second of a tone as older versions wrote segments (and chunks are written), a
  // second and a half as the track writers write segments now (fragments, the timeline offset
  // in the file), and that one cut short inside its second fragment, as a kill leaves it.
  {
    auto tmp = fs::temp_directory_path() / ("zelqo-seeds-seg-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    auto backend = lib::platform::audio::make_audio_backend();
    backend->startup();
    const auto encode = [&](std::size_t frames, const lib::platform::audio::WriterOptions& options) {
      std::string bytes;
      auto writer = backend->open_writer(tmp / "000001.m4a", options);
      if (!writer) return bytes;
      std::vector<float> tone(frames);
      for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.0575f);
      (void)(*writer)->write(tone);
      (void)(*writer)->finish();
      std::ifstream in(tmp / "000001.m4a", std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    if (auto plain = encode(12000, {}); !plain.empty()) seed("segment_reader", "tone.m4a", plain);
    if (auto fragmented = encode(72000, {.fragmented = true, .offset_ms = 30'010}); !fragmented.empty()) {
      seed("segment_reader", "fragments.m4a", fragmented);
      seed("segment_reader", "cut.m4a", fragmented.substr(0, fragmented.size() * 4 / 5));
    }
    backend->shutdown();
    fs::remove_all(tmp);
  }
  return 0;
}
