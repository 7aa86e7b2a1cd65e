// The one reader of a page's call, which every window host uses, and the base64 it decodes
// bodies with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/json_depth.h"
#include "framework/line_reader.h"
#include "framework/page_call.h"

using zelqo::json;

TEST(PageCall, MessagesAsTheHostsReceiveThem) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: read
    const char* command;
    const char* args;           // dump of the args, when read
    std::optional<std::string> body;
  } cases[] = {
      {R"({"cmd":"recorder_status"})", nullptr, "recorder_status", "{}", std::nullopt},
      {R"({"cmd":"dock_set_expanded","args":{"expanded":true}})", nullptr, "dock_set_expanded",
       R"({"expanded":true})", std::nullopt},
      // Arguments that are not an object reach the dispatcher as they are (it reads no keys of them).
      {R"({"cmd":"recorder_stop","args":[1,2]})", nullptr, "recorder_stop", "[1,2]", std::nullopt},
      {R"({"cmd":"save_file","body_base64":"AP8B","headers":{"X-Zelqo-File-Name":"a.txt"}})", nullptr,
       "save_file", "{}", std::string("\x00\xff\x01", 3)},
      // A body wins over arguments sent beside it.
      {R"({"cmd":"save_file","body_base64":"","args":{"a":1}})", nullptr, "save_file", "{}", std::string()},
      // Where the hosts differed: a body that is not a string, or not base64, is refused.
      {R"({"cmd":"save_file","body_base64":5,"args":{"a":1}})", "\"body_base64\" must be a string", "", "", {}},
      {R"({"cmd":"save_file","body_base64":{"a":1}})", "\"body_base64\" must be a string", "", "", {}},
      {R"({"cmd":"save_file","body_base64":null})", "\"body_base64\" must be a string", "", "", {}},
      {R"({"cmd":"save_file","body_base64":"AP8B!"})", "\"body_base64\" is not base64", "", "", {}},
      {R"({"cmd":"save_file","body_base64":"A"})", "\"body_base64\" is not base64", "", "", {}},
      {R"({"cmd":5})", "\"cmd\" must be a string", "", "", {}},
      {R"({"args":{}})", "\"cmd\" must be a string", "", "", {}},
      {R"(["recorder_status"])", "not a JSON object", "", "", {}},
      {R"({"cmd":)", "not a JSON object", "", "", {}},
  };
  for (const auto& c : cases) {
    auto r = zelqo::parse_page_call(c.text);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->command, c.command);
    EXPECT_EQ(r->args.dump(), c.args) << c.text;
    ASSERT_EQ(r->body.has_value(), c.body.has_value()) << c.text;
    if (c.body) EXPECT_EQ(r->body->bytes, *c.body) << c.text;
  }
  // Header names arrive lower-cased; values that are not strings keep their JSON text.
  auto r = zelqo::parse_page_call(R"({"cmd":"save_file","body_base64":"YQ==","headers":{"X-Zelqo-File-Name":"a.txt","N":3}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body->headers.at("x-zelqo-file-name"), "a.txt");
  EXPECT_EQ(r->body->headers.at("n"), "3");
}

// Arguments `levels` arrays deep: with the message's own object, levels + 1 deep.
std::string nested_call(const std::string& command, std::size_t levels) {
  return R"({"cmd":")" + command + R"(","args":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(PageCall, MessagesNestedDeeperThanTheRecordReaderTakesAreRefused) {
  const std::string refused = "invalid args for command `recorder_set_draft`: nested deeper than 128 levels";
  struct Case {
    std::size_t levels;
    bool read;
  } cases[] = {{127, true}, {128, false}, {100'000, false}};  // the last one used to overflow the stack
  for (const auto& c : cases) {
    const std::string text = nested_call("recorder_set_draft", c.levels);
    auto parsed = zelqo::parse_page_call(text);
    auto line = zelqo::read_page_call(zelqo::InputLine{text, std::nullopt});
    for (const auto* r : {&parsed, &line}) {
      if (c.read) {
        ASSERT_TRUE(r->ok()) << c.levels << ": " << r->error();
        EXPECT_EQ(zelqo::json_depth((*r)->args), c.levels);
      } else {
        ASSERT_FALSE(r->ok()) << c.levels;
        EXPECT_EQ(r->error(), refused) << c.levels;
      }
    }
  }
  // A raw body's headers are read too: nested that deep they are refused the same way.
  const std::string deep_headers =
      R"({"cmd":"save_file","body_base64":null,"headers":{"x":)" + std::string(100'000, '[') +
      std::string(100'000, ']') + "}}";
  auto body = zelqo::read_page_call(zelqo::InputLine{deep_headers, std::optional<std::string>("a")});
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), "invalid args for command `save_file`: nested deeper than 128 levels");
}

TEST(PageCall, JsonDepthCountsLevelsWithoutRecursing) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"1", 0}, {"[]", 1}, {R"({"a":1})", 1}, {"[[1],[[2]]]", 3}, {R"({"a":[{"b":{}}],"c":[]})", 4}};
  for (const auto& [text, depth] : cases) EXPECT_EQ(zelqo::json_depth(json::parse(text)), depth) << text;
  const json deep = json::parse(std::string(100'000, '[') + std::string(100'000, ']'));
  EXPECT_EQ(zelqo::json_depth(deep), zelqo::kMaxJsonDepth + 1);
  EXPECT_EQ(zelqo::json_depth(deep, 200'000), 100'000u);
}

TEST(Base64, BothAlphabetsRoundTripAndRefuseWhatIsNotCanonical) {
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
  }();
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u}) {
    const std::string bytes = all.substr(0, n);
    EXPECT_EQ(zelqo::base64::decode(zelqo::base64::encode(bytes)), bytes) << n;
    EXPECT_EQ(zelqo::base64::url_decode(zelqo::base64::url_encode(bytes)), bytes) << n;
  }
  EXPECT_EQ(zelqo::base64::encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(zelqo::base64::url_encode("\xfb\xff"), "-_8");
  struct Case {
    const char* text;
    bool standard, url;  // read by decode, by url_decode
  } cases[] = {
      {"YQ==", true, false}, {"YQ", true, true},    {"YWI=", true, false}, {"+/8=", true, false},
      {"-_8", false, true},  {"YR", false, false},  // leftover bits not zero
      {"Y", false, false},   {"YQ===", false, false}, {"Y Q", false, false}, {"=YQ", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zelqo::base64::decode(c.text).has_value(), c.standard) << c.text;
    EXPECT_EQ(zelqo::base64::url_decode(c.text).has_value(), c.url) << c.text;
  }
}

namespace {
std::vector<zelqo::InputLine> read_lines(std::string_view text) {
  std::vector<zelqo::InputLine> lines;
  zelqo::LineReader reader([&lines](zelqo::InputLine l) { lines.push_back(std::move(l)); });
  reader.feed(text.data(), text.size());
  reader.finish();
  return lines;
}
}  // namespace

// The reader decodes a body while it reads it, by the same rule as base64::decode.
TEST(LineReader, DecodesABodyByTheOneBase64Rule) {
  for (const char* text : {"QR==", "QQ===", "QQ==", "QQ=", "QQ", "QQQ=", "QQQ==", "Q", "QQQQQ", "=QQ", "Q=Q", "YR",
                           "AP8B", "", "==", "Y Q", "-_8", "+/8="}) {
    SCOPED_TRACE(text);
    auto lines = read_lines(std::string(R"({"cmd":"save_file","body_base64":")") + text + "\"}\n");
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(lines[0].body.has_value());
    EXPECT_EQ(*lines[0].body, zelqo::base64::decode(text));
    auto call = zelqo::read_page_call(std::move(lines[0]));
    EXPECT_EQ(call.ok(), zelqo::base64::decode(text).has_value());
  }
  // "\/" is JSON's escaped solidus.
  auto lines = read_lines(R"({"cmd":"save_file","body_base64":"\/w=="})" "\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].body, std::optional<std::string>("\xff"));
}

// A body longer than one of the reader's 4 MiB blocks, arriving in pieces that cut its runs
// anywhere and with every "/" written as JSON's "\/", is kept byte for byte.
TEST(LineReader, ABodyInPiecesAcrossBlocksIsKeptWhole) {
  std::string bytes((4u << 20) + 1001, '\0');
  std::uint32_t x = 1;
  for (auto& b : bytes) b = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  std::string body;
  for (char c : zelqo::base64::encode(bytes)) {
    if (c == '/') body.push_back('\\');
    body.push_back(c);
  }
  const std::string text = std::string(R"({"cmd":"save_file","body_base64":")") + body + "\"}\n";
  std::vector<zelqo::InputLine> lines;
  zelqo::LineReader reader([&lines](zelqo::InputLine l) { lines.push_back(std::move(l)); });
  for (std::size_t at = 0; at < text.size(); at += 7919) reader.feed(text.data() + at, std::min<std::size_t>(7919, text.size() - at));
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].body.has_value() && lines[0].body->has_value());
  EXPECT_TRUE(**lines[0].body == bytes);
  EXPECT_EQ(lines[0].json, R"({"cmd":"save_file","body_base64":null})");
}

// A line break ends a line wherever it stands: after a backslash inside an unfinished body too,
// so the next line is read (and answered) as a line of its own.
TEST(LineReader, ALineBreakEndsTheLineEvenAfterABackslashInABody) {
  for (const char* first : {R"({"id":1,"cmd":"save_file","body_base64":"QQ\)", R"({"id":1,"cmd":"save_file","body_base64":"QQ)",
                            R"({"id":1,"cmd":"x","args":{"s":"a\)"}) {
    SCOPED_TRACE(first);
    auto lines = read_lines(std::string(first) + "\n" + R"({"id":2,"cmd":"app_config","args":{}})" + "\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_FALSE(zelqo::read_page_call(std::move(lines[0])).ok());
    EXPECT_EQ(lines[1].json, R"({"id":2,"cmd":"app_config","args":{}})");
    EXPECT_FALSE(lines[1].body.has_value());
    auto second = zelqo::read_page_call(std::move(lines[1]));
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->command, "app_config");
  }
}

// The JSON parse stops at a NUL: a body the reader found after one may follow a value that is no
// object. That is an error, like any line that is not an object.
TEST(LineReader, ABodyAfterANulBehindANonObjectIsAnError) {
  using namespace std::string_literals;
  for (const std::string& text : {"[1]\0{\"body_base64\":\"QQ\"}"s, "\"s\"\0{\"body_base64\":\"QQ\"}"s,
                                  "7\0{\"cmd\":\"save_file\",\"body_base64\":\"\"}"s}) {
    auto lines = read_lines(text);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(lines[0].body.has_value());
    auto call = zelqo::read_page_call(std::move(lines[0]));
    ASSERT_FALSE(call.ok());
    EXPECT_EQ(call.error(), "not a JSON object");
  }
}

TEST(PageCall, AMemberNamedTwiceInAnArgumentIsNoted) {
  using Repeats = std::map<std::string, std::string>;
  struct Case {
    const char* text;
    Repeats repeated;
  } cases[] = {
      {R"({"cmd":"recorder_start","args":{"options":{"title":"a","title":"b"}}})", {{"options", "title"}}},
      // The first member named again, whatever follows.
      {R"({"cmd":"recorder_start","args":{"options":{"captureSystem":false,"title":"a","captureSystem":true,"title":"b"}}})",
       {{"options", "captureSystem"}}},
      {R"({"cmd":"c","args":{"a":{"x":1,"x":2},"b":{"y":1},"c":{"z":[],"z":{}}}})", {{"a", "x"}, {"c", "z"}}},
      // Not an argument's own members: an argument named twice, members deeper inside, in an
      // array, or beside "args".
      {R"({"cmd":"c","args":{"options":{"title":"a"},"options":{"title":"b"}}})", {}},
      {R"({"cmd":"c","args":{"options":{"extra":{"k":1,"k":2}}}})", {}},
      {R"({"cmd":"c","args":{"options":[{"k":1,"k":2}]}})", {}},
      {R"({"cmd":"c","headers":{"k":1,"k":2},"args":{"options":{"k":1}}})", {}},
      {R"({"cmd":"c","cmd":"d","args":{}})", {}},
      {R"({"cmd":"c","args":{"options":{"a":1,"b":2,"c":3}}})", {}},
  };
  for (const auto& c : cases) {
    auto r = zelqo::parse_page_call(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->repeated_members, c.repeated) << c.text;
    // Through the line reader the hosts use, the same.
    zelqo::InputLine line{c.text, std::nullopt};
    auto l = zelqo::read_page_call(std::move(line));
    ASSERT_TRUE(l.ok()) << c.text;
    EXPECT_EQ(l->repeated_members, c.repeated) << c.text;
  }
}

TEST(RawJson, ARawValueIsWrittenAsItsOwnTextAtAnyDepth) {
  const json raw = zelqo::raw_json(R"({"d":0.00001,"n":1e16})");
  EXPECT_TRUE(zelqo::is_raw_json(raw));
  EXPECT_FALSE(zelqo::is_raw_json(json::binary({1, 2})));
  EXPECT_FALSE(zelqo::is_raw_json(json::parse(R"({"d":0.00001})")));
  EXPECT_EQ(zelqo::dump_json(raw), R"({"d":0.00001,"n":1e16})");
  json line = {{"id", 3}, {"ok", json::array({raw, zelqo::raw_json("0.00001"), 0.00001})}};
  EXPECT_EQ(zelqo::dump_json(line), R"({"id":3,"ok":[{"d":0.00001,"n":1e16},0.00001,1e-05]})");
  // Without raw values, the library's compact text, invalid UTF-8 replaced.
  json plain = {{"s", std::string("a\xff") + "b"}, {"k\n", {1, nullptr, true}}, {"e", json::object()}};
  EXPECT_EQ(zelqo::dump_json(plain), plain.dump(-1, ' ', false, json::error_handler_t::replace));
}
