// Reading "meeting-detection.json", the patch of meeting_settings_set and the stored bytes.
#include <gtest/gtest.h>

#include "meeting_state/settings.h"
#include "support/temp_dir.h"

namespace zelqo_desktop_lib::meeting_detector {
namespace {

using nlohmann::json;

// Each key is read on its own and clamped to whole minutes, grace between 1 and 30 and silence
// between 0 and 60: 0.4 gives 1, 2.5 gives 3, 61.2 gives 60 and 45 gives 30. A key of the wrong
// type, or an unknown mode spelling such as "Auto", keeps only its own default. Text that is
// empty, is not an object or is cut short gives all defaults.
TEST(MeetingSettingsFile, KeysReadOneByOne) {
  struct Row {
    const char* file;
    MeetingMode mode;
    std::uint32_t grace, silence;
    bool first_run;
  } rows[] = {
      {"", MeetingMode::Ask, 2, 5, false},
      {"[1,2]", MeetingMode::Ask, 2, 5, false},
      {R"({"mode":"auto","endGraceMinutes":0.4,"silenceStopMinutes":-3,"firstRunNoticeShown":true})", MeetingMode::Auto, 1, 0, true},
      {R"({"mode":"Auto","endGraceMinutes":2.5,"silenceStopMinutes":61.2})", MeetingMode::Ask, 3, 60, false},
      {R"({"mode":"off","endGraceMinutes":45,"silenceStopMinutes":"3","firstRunNoticeShown":"yes"})", MeetingMode::Off, 30, 5, false},
      // A string is no number: the default stays, while the keys beside it are read.
      {R"({"mode":"auto","endGraceMinutes":"3","silenceStopMinutes":7})", MeetingMode::Auto, 2, 7, false},
      // A number past the double range makes the whole file unreadable: all defaults.
      {R"({"mode":"auto","endGraceMinutes":5,"silenceStopMinutes":1e400})", MeetingMode::Ask, 2, 5, false},
      {R"({"endGraceMinutes":-2.5})", MeetingMode::Ask, 1, 5, false},
      {R"({"mode":"ask",)", MeetingMode::Ask, 2, 5, false},
  };
  for (const auto& r : rows) {
    auto s = parse_settings_file(r.file);
    EXPECT_EQ(s.mode, r.mode) << r.file;
    EXPECT_EQ(s.end_grace_minutes, r.grace) << r.file;
    EXPECT_EQ(s.silence_stop_minutes, r.silence) << r.file;
    EXPECT_EQ(s.first_run_notice_shown, r.first_run) << r.file;
  }
}

TEST(MeetingSettingsFile, OverridesInByteOrderAtMostSixtyFour) {
  json overrides = json::object();
  // Zero-padding makes byte order match numeric order, from app00 through app69.
  for (int i = 0; i < 70; ++i) overrides["app" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".exe"] = "off";
  overrides[" Zoom.EXE "] = "auto";            // sorts first (a blank), normalised
  overrides["teams.exe"] = "Auto";             // not a mode
  overrides[std::string(129, 'a')] = "ask";    // too long
  overrides["caf\xc3\xa9.exe"] = "ask";        // not ASCII
  auto s = parse_settings_file(json{{"appOverrides", overrides}}.dump());
  // Keys are taken in byte order until 64 are accepted, and rejected keys use no slot. " Zoom.EXE
  // " sorts first on its blank and becomes zoom.exe. The 129-letter key sorts before app00 but is
  // dropped, so the 64 are zoom.exe plus app00 through app62.
  ASSERT_EQ(s.app_overrides.size(), 64u);
  EXPECT_EQ(s.app_overrides.at("zoom.exe"), MeetingMode::Auto);
  EXPECT_TRUE(s.app_overrides.count("app62.exe"));   // the 64th taken: " Zoom.EXE " and app00..app62
  EXPECT_FALSE(s.app_overrides.count("app63.exe"));
  EXPECT_FALSE(s.app_overrides.count("teams.exe"));
}

// A file of exactly kMaxSettingsFileBytes, the JSON padded with spaces, is parsed. With one byte
// more it is not read at all, so the mode falls back from Off to Ask. A missing file also gives
// defaults.
TEST(MeetingSettingsFile, SizeLimitAndStoredBytes) {
  zelqo::test::TempDir dir;
  std::string body = R"({"mode":"off"})";
  std::string at_limit = body + std::string(kMaxSettingsFileBytes - body.size(), ' ');
  zelqo::test::write_file(dir / "a.json", at_limit);
  EXPECT_EQ(read_settings_file(dir / "a.json").mode, MeetingMode::Off);
  zelqo::test::write_file(dir / "b.json", at_limit + " ");
  EXPECT_EQ(read_settings_file(dir / "b.json").mode, MeetingMode::Ask);
  EXPECT_EQ(read_settings_file(dir / "missing.json"), MeetingSettings{});

  // Stored text is indented by two spaces with a fixed key order, while serialize_meeting_settings
  // gives the compact form. Overrides come out by key, chrome.exe before zoom.exe, although
  // zoom.exe was given first.
  MeetingSettings s;
  EXPECT_EQ(settings_file_text(s),
            "{\n  \"mode\": \"ask\",\n  \"endGraceMinutes\": 2,\n  \"silenceStopMinutes\": 5,\n"
            "  \"appOverrides\": {},\n  \"firstRunNoticeShown\": false\n}");
  s.app_overrides = {{"zoom.exe", MeetingMode::Off}, {"chrome.exe", MeetingMode::Auto}};
  s.mode = MeetingMode::Auto;
  EXPECT_EQ(serialize_meeting_settings(s),
            R"({"mode":"auto","endGraceMinutes":2,"silenceStopMinutes":5,"appOverrides":{"chrome.exe":"auto","zoom.exe":"off"},"firstRunNoticeShown":false})");
  // What is stored reads back the same.
  EXPECT_EQ(parse_settings_file(settings_file_text(s)), s);
}

// Loading records the path under the given directory even when no file is there yet, and saving
// then writes the stored text to it. When no directory resolves, no path is kept and saving does
// nothing.
TEST(MeetingSettingsFile, LoadRemembersThePathAndSaveCreatesTheFile) {
  zelqo::test::TempDir dir;
  MeetingState state;
  load_meeting_settings(state, dir / "data");
  ASSERT_TRUE(state.inner.settings_path);
  EXPECT_EQ(*state.inner.settings_path, dir / "data" / kSettingsFileName);
  EXPECT_FALSE(std::filesystem::exists(*state.inner.settings_path));
  state.inner.settings.mode = MeetingMode::Off;
  save_meeting_settings(state.inner);
  EXPECT_EQ(zelqo::test::read_file(*state.inner.settings_path), settings_file_text(state.inner.settings));

  MeetingState unresolved;
  load_meeting_settings(unresolved, zelqo::Result<std::filesystem::path, std::string>(zelqo::err(std::string("no home"))));
  EXPECT_FALSE(unresolved.inner.settings_path);
  save_meeting_settings(unresolved.inner);  // nothing to store, nothing breaks
}

// The patch reader is stricter than the file reader. Minutes must be whole u32 values, not clamped
// yet: 1.5, -1 and 2^32 are refused, while 4294967295 is kept. Modes must be exact lower-case
// strings and overrides an object of modes or null. An unknown key or a wrong type refuses the
// whole patch.
TEST(MeetingSettingsPatch, ReaderRefusesWhatIsNotAPatch) {
  const char* refused[] = {
      R"({"endGraceMinutes":1.5})", R"({"endGraceMinutes":-1})", R"({"silenceStopMinutes":4294967296})",
      R"({"mode":"Auto"})",         R"({"mode":1})",             R"({"appOverrides":[]})",
      R"({"appOverrides":{"zoom.exe":"later"}})", R"({"other":1})", R"({"silenceStopMinutes":"5"})",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_patch(json::parse(text)).ok()) << text;
  EXPECT_EQ(parse_patch(json::parse(R"({"endGraceMinutes":1.5})")).error(),
            "invalid type: floating point `1.5`, expected u32");
  auto p = parse_patch(json::parse(R"({"mode":null,"endGraceMinutes":4294967295,"appOverrides":{"a":null,"b":"auto"}})"));
  ASSERT_TRUE(p.ok());
  // A null mode reads as absent.
  EXPECT_FALSE(p->mode);
  EXPECT_EQ(p->end_grace_minutes, 4294967295u);
  // One override's "auto" is enough, even with the mode absent.
  EXPECT_TRUE(patch_chooses_auto(*p));
}

Patch patch_of(const char* text) { return parse_patch(json::parse(text)).value(); }

// A false result means the patch was applied. Clamping happens at this step, so 0 becomes 1 and
// 100 becomes 60.
TEST(MeetingSettingsPatch, AppliesWholeOrNotAtAll) {
  MeetingSettings s;
  EXPECT_FALSE(apply_settings_patch(s, patch_of(R"({"endGraceMinutes":0,"silenceStopMinutes":100})")));
  EXPECT_EQ(s.end_grace_minutes, 1u);
  EXPECT_EQ(s.silence_stop_minutes, 60u);

  // A refused id keeps everything, the mode included.
  MeetingSettings before = s;
  // The inner space means "zo om" gives no id, so the whole patch is refused, the mode and
  // zoom.exe included.
  auto msg = apply_settings_patch(s, patch_of(R"({"mode":"auto","appOverrides":{"zoom.exe":"off","zo om":"ask"}})"));
  EXPECT_EQ(msg, kUnknownAppMessage);
  EXPECT_EQ(s, before);

  // Of two ids that normalise alike, the later in byte order wins.
  EXPECT_FALSE(apply_settings_patch(s, patch_of(R"({"appOverrides":{"ZOOM.exe":"auto","zoom.exe":"off"}})")));
  // 'Z' sorts before 'z', so zoom.exe is applied last and its off wins. Null then removes entries,
  // even slack.exe, which was never set.
  EXPECT_EQ(s.app_overrides.at("zoom.exe"), MeetingMode::Off);
  EXPECT_FALSE(apply_settings_patch(s, patch_of(R"({"appOverrides":{"zoom.exe":null,"slack.exe":null}})")));
  EXPECT_TRUE(s.app_overrides.empty());

  // The 64-entry limit counts after the whole patch.
  for (int i = 0; i < 64; ++i) s.app_overrides["a" + std::to_string(i)] = MeetingMode::Ask;
  before = s;
  // The limit is checked on the result. A patch that would leave 65 entries is refused with
  // nothing changed; adding new.exe while removing a0 stays at 64 and passes.
  EXPECT_EQ(apply_settings_patch(s, patch_of(R"({"appOverrides":{"new.exe":"ask"}})")), kTooManyAppsMessage);
  EXPECT_EQ(s, before);
  EXPECT_FALSE(apply_settings_patch(s, patch_of(R"({"appOverrides":{"new.exe":"ask","a0":null}})")));
  EXPECT_EQ(s.app_overrides.size(), 64u);
}

// In these cases detection is on exactly when the mode or some override is not off.
TEST(MeetingSettingsPatch, DetectionEnabled) {
  MeetingSettings s;
  EXPECT_TRUE(meeting_detection_enabled(s));
  EXPECT_FALSE(apply_settings_patch(s, patch_of(R"({"mode":"off","appOverrides":{"zoom.exe":"off"}})")));
  EXPECT_FALSE(meeting_detection_enabled(s));
  s.app_overrides["slack.exe"] = MeetingMode::Ask;
  EXPECT_TRUE(meeting_detection_enabled(s));
}

// Ids are trimmed of white space at both ends, Unicode spaces included, and lower-cased. Blank,
// inner-spaced or non-ASCII text gives no id, and 128 characters is the longest length allowed.
TEST(MeetingSettingsPatch, AppIds) {
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {" \t Zoom.EXE\xe2\x80\x83", "zoom.exe"},  // an em space at the end is Unicode white space
      {"ms-teams_2.exe", "ms-teams_2.exe"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"zoom exe", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), std::nullopt},
  };
  for (const auto& [text, id] : rows) EXPECT_EQ(normalize_app_id(text), id) << text;
}

}  // namespace
}  // namespace zelqo_desktop_lib::meeting_detector
