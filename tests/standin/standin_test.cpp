// The stand-in service: each route group's main flow, its refusals, and fault injection.
#include <gtest/gtest.h>

#include "base/base64.h"

#include <chrono>
#include <ctime>
#include <optional>

#include "support/standin_fixture.h"

namespace {

using nlohmann::json;
using zelqo::test::Standin;
using Answer = Standin::Answer;

std::string b64url_decode(const std::string& s) { return zelqo::base64::url_decode(s).value_or(std::string()); }

json jwt_payload(const std::string& token) {
  auto a = token.find('.'), b = token.find('.', a + 1);
  return json::parse(b64url_decode(token.substr(a + 1, b - a - 1)));
}

std::string access_of(const json& answer) {
  if (answer.contains("tokens")) return answer["tokens"]["access"];
  if (answer.contains("accessToken")) return answer["accessToken"];
  return answer["access"];
}
std::string refresh_of(const json& answer) {
  if (answer.contains("tokens")) return answer["tokens"]["refresh"];
  if (answer.contains("refreshToken")) return answer["refreshToken"];
  return answer["refresh"];
}

// Query value of a URL (no decoding needed for the stand-in's base64url values).
std::string query_value(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  std::string rest = url.substr(q + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    std::string part = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

// A calendar query of one day.
const std::string kOneDay =
    "/integrations/calendar/events?provider=all&time_min=2026-01-01T00:00:00Z&time_max=2026-01-02T00:00:00Z";

// A call of the service's API as the program makes it: with its client header.
Answer service_call(const Standin& s, const std::string& method, const std::string& path, const json& body = nullptr,
                    zelqo_desktop_lib::net::Headers headers = {}) {
  headers.emplace_back("x-zelqo-client", "linux/0.2.16");
  return s.call(method, path, body, headers);
}

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s.running()) << s.error(); }

  std::string sign_in(const std::string& email) { return s.issue_tokens(email)["access"]; }

  Answer api(const std::string& method, const std::string& path, const std::string& token,
             const json& body = nullptr) {
    return service_call(s, method, path, body, {{"Authorization", "Bearer " + token}});
  }

  // One request on a connection of its own (so that nothing can send it again), with exactly
  // these headers; `target` is a path on the stand-in or a whole link.
  Answer send(const std::string& method, const std::string& target, zelqo_desktop_lib::net::Headers headers,
              std::optional<std::string> body = std::nullopt) {
    zelqo_desktop_lib::net::HttpRequest r;
    auto client = zelqo_desktop_lib::net::HttpClient::create(s.client_settings());
    r.method = method;
    r.url = target.rfind("https://", 0) == 0 ? target : s.base_url() + target;
    r.headers = std::move(headers);
    r.body = std::move(body);
    auto res = client->send(r);
    Answer a;
    if (res) {
      a.status = res->status;
      a.text = res->body;
      a.body = json::parse(res->body, nullptr, false);
    } else {
      a.text = res.error().message;
    }
    return a;
  }

  // Stores bytes at an upload link (the link is on the stand-in).
  Answer put_bytes(const std::string& link, const std::string& bytes, const std::string& type = "audio/mp4") {
    return send("PUT", link, {{"Content-Type", type}}, bytes);
  }

  json create_body(int chunks) {
    return {{"number_of_chunks", chunks}, {"meeting_length", 61}, {"source", "desktop"},
            {"recorded_at", "2026-03-01T09:00:00Z"}};
  }

  std::map<std::size_t, std::string> links_of(const json& answer) {
    std::map<std::size_t, std::string> out;
    for (auto& l : answer["upload_urls"]) out[l["chunk_index"].get<std::size_t>()] = l["upload_url"];
    return out;
  }

  Standin s;
};

// ---- one-time codes and tokens ----

TEST_F(StandinTest, OneTimeCodeSignsInOnce) {
  std::string code = s.seed_account("ann@example.test");
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(s.call("GET", "/__standin/otp?email=ann@example.test").body["code"], code);

  Answer wrong = service_call(s, "POST", "/auth/verify-otp", {{"email", "ann@example.test"}, {"token", "not-it"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body["error"]["code"], "invalid_otp");

  Answer good = service_call(s, "POST", "/auth/verify-otp", {{"email", "ann@example.test"}, {"token", code}});
  ASSERT_EQ(good.status, 200) << good.text;
  EXPECT_FALSE(access_of(good.body).empty());
  EXPECT_FALSE(refresh_of(good.body).empty());
  EXPECT_EQ(good.body["user"]["email"], "ann@example.test");

  Answer again = service_call(s, "POST", "/auth/verify-otp", {{"email", "ann@example.test"}, {"token", code}});
  EXPECT_EQ(again.status, 400);
  Answer unknown = service_call(s, "POST", "/auth/verify-otp", {{"email", "bob@example.test"}, {"token", code}});
  EXPECT_EQ(unknown.status, 400);
}

TEST(StandinOptions, FixedCodeFromTheCommandLine) {
  Standin s(Standin::Options{.otp = "424242"});
  ASSERT_TRUE(s.running()) << s.error();
  EXPECT_EQ(s.seed_account("ann@example.test"), "424242");
  EXPECT_EQ(service_call(s, "POST", "/auth/verify-otp", {{"email", "ann@example.test"}, {"token", "424242"}}).status, 200);
  // For demos: any address, again and again; other codes still fail.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(service_call(s, "POST", "/auth/verify-otp", {{"email", "new@example.test"}, {"token", "424242"}}).status, 200);
  EXPECT_EQ(service_call(s, "POST", "/auth/verify-otp", {{"email", "new@example.test"}, {"token", "424243"}}).status, 400);
}

TEST_F(StandinTest, RefreshTokensRotate) {
  json pair = s.issue_tokens("ann@example.test");
  std::string r1 = pair["refresh"];
  Answer first = service_call(s, "POST", "/auth/refresh-tokens", {{"refreshToken", r1}});
  ASSERT_EQ(first.status, 200) << first.text;
  std::string r2 = refresh_of(first.body);
  EXPECT_NE(r2, r1);
  EXPECT_EQ(service_call(s, "POST", "/auth/refresh-tokens", {{"refreshToken", r1}}).status, 401);  // spent
  EXPECT_EQ(service_call(s, "POST", "/auth/refresh-tokens", {{"refreshToken", r2}}).status, 200);
  EXPECT_EQ(service_call(s, "POST", "/auth/refresh-tokens", json::object()).status, 400);
  EXPECT_EQ(service_call(s, "POST", "/auth/refresh-tokens", nullptr).status, 400);  // no JSON body at all
}

TEST_F(StandinTest, RevokedAccountCannotRefresh) {
  std::string refresh = s.issue_tokens("ann@example.test")["refresh"];
  s.revoke_refresh_tokens("ann@example.test");
  Answer a = service_call(s, "POST", "/auth/refresh-tokens", {{"refreshToken", refresh}});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body["error"]["code"], "invalid_refresh_token");
}

class TokenShapes : public StandinTest, public ::testing::WithParamInterface<std::pair<const char*, std::vector<std::string>>> {};

TEST_P(TokenShapes, AnswerUsesTheConfiguredKeys) {
  s.configure({{"token_shape", GetParam().first}});
  std::string code = s.seed_account("ann@example.test");
  Answer a = service_call(s, "POST", "/auth/verify-otp", {{"email", "ann@example.test"}, {"token", code}});
  ASSERT_EQ(a.status, 200);
  std::vector<std::string> keys;
  for (auto& [k, _] : a.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Shapes, TokenShapes,
                         ::testing::Values(std::pair<const char*, std::vector<std::string>>{"nested", {"tokens", "user"}},
                                           std::pair<const char*, std::vector<std::string>>{"camel", {"accessToken", "refreshToken", "user"}},
                                           std::pair<const char*, std::vector<std::string>>{"flat", {"access", "refresh", "user"}}));

TEST(StandinOptions, AccessTokenIsAJwtWithTheConfiguredLifetime) {
  Standin s(Standin::Options{.access_ttl_seconds = 120});
  ASSERT_TRUE(s.running()) << s.error();
  std::string token = s.issue_tokens("ann@example.test")["access"];
  json payload = jwt_payload(token);
  std::int64_t now = std::time(nullptr);
  ASSERT_TRUE(payload["exp"].is_number_integer());
  EXPECT_NEAR(static_cast<double>(payload["exp"].get<std::int64_t>() - now), 120.0, 3.0);
}

TEST_F(StandinTest, ProtectedRoutesCheckTheAccessToken) {
  std::string token = sign_in("ann@example.test");
  const std::string path = kOneDay;
  EXPECT_EQ(api("GET", path, token).status, 200);
  std::string tampered = token;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(api("GET", path, tampered).status, 401);
  EXPECT_EQ(service_call(s, "GET", path).status, 401);
  EXPECT_EQ(api("GET", path, "not.a.jwt").status, 401);

  s.configure({{"access_ttl_seconds", -5}});
  Answer expired = api("GET", path, sign_in("ann@example.test"));
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body["error"]["code"], "token_expired");
}

// ---- sign-in provider round trip ----

TEST_F(StandinTest, ProviderSignInWithPkce) {
  // The verifier and its S256 challenge from RFC 7636's example.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  Answer url = service_call(s, "GET", "/auth/oauth/google/url?client=desktop&code_challenge=" + challenge + "&state=st4te");
  ASSERT_EQ(url.status, 200) << url.text;
  std::string address = url.body["url"];
  ASSERT_EQ(address.rfind(s.base_url() + "/", 0), 0u) << address;

  Answer authorize = service_call(s, "GET", address.substr(s.base_url().size()) + "&email=gail@example.test");
  ASSERT_EQ(authorize.status, 302) << authorize.text;
  std::string link = authorize.body["link"];
  EXPECT_EQ(link.rfind("hollarn://oauth/callback?", 0), 0u) << link;
  EXPECT_EQ(query_value(link, "state"), "st4te");
  std::string code = query_value(link, "code");
  ASSERT_FALSE(code.empty());

  Answer bad = service_call(s, "POST", "/auth/oauth/exchange", {{"provider", "google"}, {"code", code}, {"codeVerifier", "x"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"]["code"], "invalid_grant");
  // A code is spent by its first exchange: start again and exchange properly.
  service_call(s, "GET", "/auth/oauth/google/url?client=desktop&code_challenge=" + challenge + "&state=st4te2");
  Answer again = s.call("GET", "/__standin/oauth/authorize?state=st4te2&email=gail@example.test");
  code = query_value(again.body["link"], "code");
  Answer good =
      service_call(s, "POST", "/auth/oauth/exchange", {{"provider", "google"}, {"code", code}, {"codeVerifier", verifier}});
  ASSERT_EQ(good.status, 200) << good.text;
  EXPECT_EQ(good.body["user"]["email"], "gail@example.test");
  EXPECT_EQ(service_call(s, "POST", "/auth/oauth/exchange", {{"provider", "google"}, {"code", code}, {"codeVerifier", verifier}}).status,
            400);
}

TEST_F(StandinTest, FixtureApprovesASignIn) {
  Answer url = service_call(s, "GET", "/auth/oauth/apple/url?client=desktop&code_challenge=c&state=s-1");
  std::string link = s.approve_sign_in(url.body["url"], "h+x@example.test");
  EXPECT_EQ(query_value(link, "state"), "s-1");
  EXPECT_FALSE(query_value(link, "code").empty());
  EXPECT_EQ(s.state()["accounts"][0]["email"], "h+x@example.test");
}

TEST_F(StandinTest, ProviderRefusals) {
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/auth/oauth/Google/url?client=desktop&code_challenge=c&state=s", 400},
      {"/auth/oauth/github/url?client=desktop&code_challenge=c&state=s", 400},
      {"/auth/oauth/apple/url?client=desktop&code_challenge=c", 400},
      {"/auth/oauth/apple/url?client=web&code_challenge=c&state=s", 400},
      {"/auth/oauth/apple/url?client=desktop&code_challenge=c&state=s", 200},
      {"/__standin/oauth/authorize?state=unknown", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(service_call(s, "GET", c.path).status, c.status) << c.path;
}

TEST_F(StandinTest, ProviderDenialSendsAnErrorLink) {
  service_call(s, "GET", "/auth/oauth/apple/url?client=desktop&code_challenge=c&state=abc");
  Answer a = s.call("GET", "/__standin/oauth/authorize?state=abc&error=access_denied");
  ASSERT_EQ(a.status, 302);
  EXPECT_EQ(a.body["link"], "hollarn://oauth/callback?state=abc&error=access_denied");
}

// ---- calendar ----

TEST_F(StandinTest, CalendarAnswersTheSeededEvents) {
  json events = json::array({{{"id", "e1"}, {"title", "Standup"}}, {{"id", "e2"}, {"title", "Review"}}});
  s.set_calendar("ann@example.test", events);
  std::string token = sign_in("ann@example.test");
  Answer a = api("GET", kOneDay, token);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["events"], events);
  EXPECT_EQ(api("GET", "/integrations/calendar/events?provider=all", token).status, 400);
  EXPECT_EQ(api("GET", kOneDay, sign_in("bob@example.test"))
                .body["events"],
            json::array());
  auto seen = s.requests_of("calendar");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["query"]["time_max"], "2026-01-02T00:00:00Z");
}

// ---- meetings, storage and completion ----

TEST_F(StandinTest, MeetingUploadFlowWithChunkMissingRepair) {
  std::string token = sign_in("ann@example.test");
  json body = create_body(3);
  body["title"] = "Weekly";
  body["calendar_event"] = {{"id", "e1"}};
  Answer created = api("POST", "/meetings", token, body);
  ASSERT_EQ(created.status, 201) << created.text;
  std::string id = created.body["meeting_id"];
  auto links = links_of(created.body);
  ASSERT_EQ(links.size(), 3u);

  EXPECT_EQ(put_bytes(links[0], "chunk zero").status, 200);
  EXPECT_EQ(put_bytes(links[2], "chunk two").status, 200);
  Answer missing = api("PUT", "/meetings/" + id + "/upload-status", token, {{"upload_status", "completed"}});
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(missing.body["error"]["code"], "chunk_missing");
  EXPECT_EQ(missing.body["error"]["chunk_indices"], json::array({1}));

  Answer relinked = api("POST", "/meetings/" + id + "/re-request-upload-urls", token, {{"chunk_indices", {1}}});
  ASSERT_EQ(relinked.status, 200) << relinked.text;
  auto fresh = links_of(relinked.body);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(put_bytes(links[1], "stale").status, 403);  // only the newest link of a chunk is good
  EXPECT_EQ(put_bytes(fresh[1], "chunk one").status, 200);

  EXPECT_EQ(api("PUT", "/meetings/" + id + "/upload-status", token, {{"upload_status", "completed"}}).status, 200);
  Answer twice = api("PUT", "/meetings/" + id + "/upload-status", token, {{"upload_status", "completed"}});
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body["error"]["code"], "run_in_flight");

  json m = s.state()["meetings"][0];
  EXPECT_EQ(m["id"], id);
  EXPECT_EQ(m["owner"], "ann@example.test");
  EXPECT_EQ(m["upload_status"], "completed");
  EXPECT_EQ(m["fields"], body);
  EXPECT_EQ(m["chunks"][1]["size"], 9);
  EXPECT_EQ(m["chunks"][1]["content_type"], "audio/mp4");
  EXPECT_EQ(m["chunks"][0]["sha256"].get<std::string>().size(), 64u);
}

TEST_F(StandinTest, ChunkHashIsSha256OfTheBytes) {
  std::string token = sign_in("ann@example.test");
  Answer created = api("POST", "/meetings", token, create_body(1));
  ASSERT_EQ(put_bytes(links_of(created.body)[0], "abc").status, 200);
  EXPECT_EQ(s.state()["meetings"][0]["chunks"][0]["sha256"],
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(StandinTest, MeetingCreateRefusals) {
  std::string token = sign_in("ann@example.test");
  std::vector<std::pair<std::string, json>> bad = {
      {"no chunks", [&] { json b = create_body(1); b["number_of_chunks"] = 0; return b; }()},
      {"negative chunks", [&] { json b = create_body(1); b["number_of_chunks"] = -1; return b; }()},
      {"chunks as text", [&] { json b = create_body(1); b["number_of_chunks"] = "2"; return b; }()},
      {"no length", [&] { json b = create_body(1); b.erase("meeting_length"); return b; }()},
      {"no recorded_at", [&] { json b = create_body(1); b.erase("recorded_at"); return b; }()},
      {"title a number", [&] { json b = create_body(1); b["title"] = 5; return b; }()},
  };
  for (const auto& [name, body] : bad) {
    Answer a = api("POST", "/meetings", token, body);
    EXPECT_EQ(a.status, 422) << name;
    EXPECT_TRUE(a.body["error"]["message"].is_string()) << name;
  }
  EXPECT_EQ(service_call(s, "POST", "/meetings", create_body(1)).status, 401);
  EXPECT_TRUE(s.state()["meetings"].empty());
}

TEST_F(StandinTest, CalendarEventRefusalCanBeSwitchedOn) {
  std::string token = sign_in("ann@example.test");
  s.configure({{"reject_calendar_event", true}});
  json body = create_body(1);
  body["calendar_event"] = {{"id", "e1"}};
  Answer refused = api("POST", "/meetings", token, body);
  EXPECT_EQ(refused.status, 422);
  EXPECT_NE(refused.body["error"]["message"].get<std::string>().find("calendar_event"), std::string::npos);
  body.erase("calendar_event");
  EXPECT_EQ(api("POST", "/meetings", token, body).status, 201);
}

TEST_F(StandinTest, WithheldLinksAreLeftOutOfTheCreateAnswer) {
  s.configure({{"withhold_links", {1}}});
  Answer created = api("POST", "/meetings", sign_in("ann@example.test"), create_body(3));
  auto links = links_of(created.body);
  EXPECT_EQ(links.size(), 2u);
  EXPECT_FALSE(links.count(1));
}

TEST_F(StandinTest, GoneAndDiscardedMeetings) {
  std::string token = sign_in("ann@example.test");
  std::string id = api("POST", "/meetings", token, create_body(2)).body["meeting_id"];

  // Another account sees nothing.
  std::string other = sign_in("bob@example.test");
  EXPECT_EQ(api("POST", "/meetings/" + id + "/re-request-upload-urls", other, {{"chunk_indices", {0}}}).status, 404);
  EXPECT_EQ(api("POST", "/meetings/" + id + "/re-request-upload-urls", token, {{"chunk_indices", {2}}}).status, 422);

  s.call("POST", "/__standin/meetings/" + id + "/discard", json::object());
  Answer links = api("POST", "/meetings/" + id + "/re-request-upload-urls", token, {{"chunk_indices", {0}}});
  EXPECT_EQ(links.status, 409);
  EXPECT_EQ(links.body["error"]["code"], "audio_discarded");
  Answer done = api("PUT", "/meetings/" + id + "/upload-status", token, {{"upload_status", "completed"}});
  EXPECT_EQ(done.status, 409);
  EXPECT_EQ(done.body["error"]["code"], "audio_discarded");

  s.call("DELETE", "/__standin/meetings/" + id);
  EXPECT_EQ(api("PUT", "/meetings/" + id + "/upload-status", token, {{"upload_status", "completed"}}).status, 404);
}

TEST_F(StandinTest, DroppedChunkIsReportedMissing) {
  std::string token = sign_in("ann@example.test");
  Answer created = api("POST", "/meetings", token, create_body(2));
  std::string id = created.body["meeting_id"];
  for (auto& [i, link] : links_of(created.body)) put_bytes(link, "x" + std::to_string(i));
  s.call("POST", "/__standin/meetings/" + id + "/drop-chunk", {{"chunk_index", 0}});
  Answer a = api("PUT", "/meetings/" + id + "/upload-status", token, {{"upload_status", "completed"}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"]["chunk_indices"], json::array({0}));
}

// ---- what the service refuses ----

// Each refusal is the service's error answer, logged as "refused", and the route never runs:
// the one-time code and the chunk stay as they were.
TEST_F(StandinTest, CallsOutsideTheRulesAreRefused) {
  using zelqo_desktop_lib::net::Headers;
  const std::string code = s.seed_account("ann@example.test");
  const std::string token = sign_in("ann@example.test");
  const std::string otp = json{{"email", "ann@example.test"}, {"token", code}}.dump();
  Answer created = api("POST", "/meetings", token, create_body(1));
  ASSERT_EQ(created.status, 201) << created.text;
  const std::string link = links_of(created.body)[0];
  const std::pair<std::string, std::string> client = {"x-zelqo-client", "linux/0.2.16"};
  const std::pair<std::string, std::string> bearer = {"Authorization", "Bearer " + token};
  const std::pair<std::string, std::string> json_type = {"Content-Type", "application/json"};
  struct Case {
    const char* name;
    std::string method, target;
    Headers headers;
    std::optional<std::string> body;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"no client header", "POST", "/auth/verify-otp", {json_type}, otp, 400, "missing_client"},
      {"empty client header", "POST", "/auth/verify-otp", {{"x-zelqo-client", ""}, json_type}, otp, 400,
       "missing_client"},
      {"calendar without client header", "GET", kOneDay, {bearer}, std::nullopt, 400, "missing_client"},
      {"JSON sent as text", "POST", "/auth/verify-otp", {client, {"Content-Type", "text/plain"}}, otp, 415,
       "unsupported_media_type"},
      {"JSON without a content type", "POST", "/auth/verify-otp", {client}, otp, 415, "unsupported_media_type"},
      {"JSON sent as a form", "POST", "/auth/verify-otp",
       {client, {"Content-Type", "application/x-www-form-urlencoded"}}, otp, 415, "unsupported_media_type"},
      {"storage with a bearer token", "PUT", link, {bearer, {"Content-Type", "audio/mp4"}}, "bytes", 400,
       "invalid_request"},
      {"storage with the client header", "PUT", link, {client, {"Content-Type", "audio/mp4"}}, "bytes", 400,
       "invalid_request"},
  };
  s.clear_requests();
  for (const auto& c : cases) {
    Answer a = send(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.text;
    EXPECT_EQ(a.body["error"]["code"], c.code) << c.name;
    EXPECT_TRUE(a.body["error"]["message"].is_string()) << c.name;
  }
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (const auto& r : seen) EXPECT_EQ(r["outcome"], "refused") << r.dump();
  EXPECT_EQ(s.state()["meetings"][0]["chunks"][0]["stored"], false);

  // What the program sends passes; a charset parameter is still JSON.
  EXPECT_EQ(send("POST", "/auth/verify-otp", {client, {"Content-Type", "application/json; charset=utf-8"}}, otp).status,
            200);
  EXPECT_EQ(put_bytes(link, "bytes").status, 200);
}

TEST_F(StandinTest, MeetingBodiesOutsideTheirRangesAreRefused) {
  const std::string token = sign_in("ann@example.test");
  auto with = [&](const char* key, json value) {
    json b = create_body(1);
    b[key] = std::move(value);
    return b;
  };
  auto without = [&](const char* key) {
    json b = create_body(1);
    b.erase(key);
    return b;
  };
  std::string two_byte_255, two_byte_256;
  for (int i = 0; i < 255; ++i) two_byte_255 += "\u00e9";
  two_byte_256 = two_byte_255 + "\u00e9";
  const std::vector<std::pair<std::string, json>> refused = {
      {"1e4+1 chunks", with("number_of_chunks", 10001)},
      {"length 0", with("meeting_length", 0)},
      {"length 86401", with("meeting_length", 86401)},
      {"length as text", with("meeting_length", "61")},
      {"length a fraction", with("meeting_length", 60.5)},
      {"no length", without("meeting_length")},
      {"source web", with("source", "web")},
      {"no source", without("source")},
      {"recorded_at without offset", with("recorded_at", "2026-03-01T09:00:00")},
      {"recorded_at a date", with("recorded_at", "2026-03-01")},
      {"recorded_at 30 February", with("recorded_at", "2026-02-30T09:00:00Z")},
      {"recorded_at hour 24", with("recorded_at", "2026-03-01T24:00:00Z")},
      {"recorded_at words", with("recorded_at", "yesterday")},
      {"recorded_at a number", with("recorded_at", 1767225600)},
      {"no recorded_at", without("recorded_at")},
      {"title empty", with("title", "")},
      {"title blank", with("title", " \t\u3000")},
      {"title 256 characters", with("title", std::string(256, 't'))},
      {"title 256 two-byte characters", with("title", two_byte_256)},
      {"title null", with("title", nullptr)},
      {"notes blank", with("user_notes", "  \n ")},
      {"notes a number", with("user_notes", 3)},
      {"calendar_event a list", with("calendar_event", json::array())},
  };
  for (const auto& [name, body] : refused) {
    Answer a = api("POST", "/meetings", token, body);
    EXPECT_EQ(a.status, 422) << name << ": " << a.text;
    EXPECT_EQ(a.body["error"]["code"], "validation_error") << name;
    EXPECT_TRUE(a.body["error"]["message"].is_string()) << name;
  }
  EXPECT_EQ(s.refused().size(), refused.size());
  EXPECT_TRUE(s.state()["meetings"].empty());

  const std::vector<std::pair<std::string, json>> accepted = {
      {"the edges", [&] {
         json b = with("meeting_length", 1);
         b["title"] = two_byte_255;
         b["user_notes"] = "  spaced notes  ";
         b["recorded_at"] = "2026-03-01 09:00:00.125+01:00";
         return b;
       }()},
      {"a day long, on a leap second", [&] {
         json b = with("meeting_length", 86400);
         b["recorded_at"] = "2024-02-29t23:59:60z";
         b["calendar_event"] = {{"id", "e1"}};
         return b;
       }()},
  };
  for (const auto& [name, body] : accepted) EXPECT_EQ(api("POST", "/meetings", token, body).status, 201) << name;
}

TEST_F(StandinTest, CalendarQueriesOutsideTheRulesAreRefused) {
  const std::string token = sign_in("ann@example.test");
  const std::string base = "/integrations/calendar/events?";
  const std::string day = "&time_min=2026-01-01T00:00:00Z&time_max=2026-01-02T00:00:00Z";
  const std::pair<std::string, long> cases[] = {
      {"provider=outlook" + day, 400},
      {"provider=ALL" + day, 400},
      {"provider=all&time_min=yesterday&time_max=2026-01-02T00:00:00Z", 400},
      {"provider=all&time_min=2026-01-01T00:00:00Z&time_max=2026-01-02", 400},
      {"provider=all&time_min=2026-13-01T00:00:00Z&time_max=2026-01-02T00:00:00Z", 400},
      {"provider=all&time_min=2026-01-01T00:00:00&time_max=2026-01-02T00:00:00Z", 400},
      // A blank instead of "T", an offset, and the window given backwards.
      {"provider=all&time_min=2026-01-02%2010:00:00.5%2B01:00&time_max=2026-01-01T00:00:00Z", 200},
      {"provider=google" + day, 200},
  };
  for (const auto& [query, status] : cases) {
    Answer a = api("GET", base + query, token);
    EXPECT_EQ(a.status, status) << query << ": " << a.text;
    if (status == 400) EXPECT_EQ(a.body["error"]["code"], "validation_error") << query;
  }
  EXPECT_EQ(s.refused().size(), 6u);
}

TEST(StandinOptions, LenientTakesWhatTheServiceWouldRefuse) {
  Standin s(Standin::Options{.args = {"--lenient"}});
  ASSERT_TRUE(s.running()) << s.error();
  const std::string token = s.issue_tokens("ann@example.test")["access"];
  const zelqo_desktop_lib::net::Headers bearer = {{"Authorization", "Bearer " + token}};
  Answer created = s.call("POST", "/meetings",
                          {{"number_of_chunks", 1}, {"meeting_length", 0}, {"source", "web"}, {"recorded_at", "x"}},
                          bearer);
  ASSERT_EQ(created.status, 201) << created.text;
  EXPECT_EQ(s.call("GET", "/integrations/calendar/events?provider=any&time_min=a&time_max=b", nullptr, bearer).status,
            200);
  std::string link = created.body["upload_urls"][0]["upload_url"];
  zelqo_desktop_lib::net::HttpRequest put;
  put.method = "PUT";
  put.url = link;
  put.headers = {bearer[0], {"x-zelqo-client", "linux/0.2.16"}};
  put.body = "bytes";
  auto client = zelqo_desktop_lib::net::HttpClient::create(s.client_settings());
  auto stored = client->send(put);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->status, 200);
}

// ---- attachments and folders ----

TEST_F(StandinTest, AttachmentLifecycle) {
  std::string token = sign_in("ann@example.test");
  std::string id = api("POST", "/meetings", token, create_body(1)).body["meeting_id"];
  std::string base = "/meetings/" + id + "/attachments";
  Answer created =
      api("POST", base, token, {{"file_name", "slides.pdf"}, {"content_type", "application/pdf"}, {"size_bytes", 5}});
  ASSERT_EQ(created.status, 201) << created.text;
  std::string aid = created.body["attachment"]["id"];
  std::string link = created.body["upload_url"];

  Answer early = api("POST", base + "/" + aid + "/complete", token, json::object());
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(put_bytes(link, "%PDF-", "application/pdf").status, 200);
  EXPECT_EQ(api("POST", base + "/" + aid + "/complete", token, json::object()).status, 200);

  Answer second =
      api("POST", base, token, {{"file_name", "notes.txt"}, {"content_type", "text/plain"}, {"size_bytes", 1}});
  std::string aid2 = second.body["attachment"]["id"];
  EXPECT_EQ(api("DELETE", base + "/" + aid2, token).status, 204);
  EXPECT_EQ(api("DELETE", base + "/" + aid2, token).status, 404);
  EXPECT_EQ(put_bytes(second.body["upload_url"], "x", "text/plain").status, 403);  // its link died with it

  EXPECT_EQ(api("POST", base, token, {{"file_name", "huge.bin"}, {"content_type", "x/y"}, {"size_bytes", 200000000}}).status,
            413);
  EXPECT_EQ(api("POST", base, token, {{"file_name", "a"}, {"content_type", "x/y"}}).status, 422);
  EXPECT_EQ(api("POST", base + "/nope/complete", token, json::object()).status, 404);

  json atts = s.state()["meetings"][0]["attachments"];
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_EQ(atts[0]["file_name"], "slides.pdf");
  EXPECT_EQ(atts[0]["confirmed"], true);
  EXPECT_EQ(atts[0]["object"]["size"], 5);
  EXPECT_EQ(atts[0]["object"]["content_type"], "application/pdf");
  EXPECT_EQ(atts[1]["deleted"], true);
}

TEST_F(StandinTest, MeetingIsFiledInAFolder) {
  std::string token = sign_in("ann@example.test");
  std::string folder = s.add_folder("ann@example.test", "Clients", "f-1");
  std::string bobs = s.add_folder("bob@example.test", "Bob's");
  std::string id = api("POST", "/meetings", token, create_body(1)).body["meeting_id"];
  EXPECT_EQ(api("PUT", "/meetings/" + id, token, {{"folder_id", "missing"}}).status, 404);
  EXPECT_EQ(api("PUT", "/meetings/" + id, token, {{"folder_id", bobs}}).status, 404);
  EXPECT_EQ(api("PUT", "/meetings/" + id, token, json::object()).status, 422);
  EXPECT_EQ(api("PUT", "/meetings/" + id, token, {{"folder_id", folder}}).status, 200);
  EXPECT_EQ(s.state()["meetings"][0]["folder_id"], "f-1");
}

// Bodies of the wrong shape are refused with a 4xx and never upset the service.
TEST_F(StandinTest, MalformedBodiesAreRefused) {
  std::string token = sign_in("ann@example.test");
  std::string id = api("POST", "/meetings", token, create_body(1)).body["meeting_id"];
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/auth/verify-otp"},
      {"POST", "/auth/refresh-tokens"},
      {"POST", "/auth/oauth/exchange"},
      {"POST", "/meetings"},
      {"POST", "/meetings/" + id + "/re-request-upload-urls"},
      {"PUT", "/meetings/" + id + "/upload-status"},
      {"POST", "/meetings/" + id + "/attachments"},
      {"PUT", "/meetings/" + id},
  };
  const std::vector<std::string> bodies = {
      "", "not json", "[]", "null", "7", R"({"x":1})",
      R"({"email":5,"token":[],"refreshToken":{},"provider":1,"code":null,"codeVerifier":2})",
      R"({"number_of_chunks":"3","meeting_length":-1,"source":[],"recorded_at":1})",
      R"({"number_of_chunks":18446744073709551615,"meeting_length":1,"source":"d","recorded_at":"r"})",
      R"({"chunk_indices":"0","upload_status":"done","folder_id":5})",
      R"({"chunk_indices":[-1,"1",0.5],"file_name":"","content_type":1,"size_bytes":18446744073709551615})",
  };
  for (const auto& [method, path] : routes) {
    for (const auto& body : bodies) {
      zelqo_desktop_lib::net::HttpRequest r;
      r.method = method;
      r.url = s.base_url() + path;
      r.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"},
                   {"x-zelqo-client", "linux/0.2.16"}};
      r.body = body;
      auto client = zelqo_desktop_lib::net::HttpClient::create(s.client_settings());
      auto res = client->send(r);
      ASSERT_TRUE(res.ok()) << method << " " << path << " " << body << ": " << res.error().message;
      EXPECT_GE(res->status, 400) << method << " " << path << " " << body;
      EXPECT_LT(res->status, 500) << method << " " << path << " " << body;
    }
  }
  EXPECT_EQ(s.state()["meetings"].size(), 1u);
}

// ---- fault injection ----

TEST_F(StandinTest, ScriptedFaultLastsForItsCount) {
  s.fault({{"route", "refresh"}, {"status", 503}, {"count", 2}, {"body", {{"error", {{"message", "busy"}}}}},
           {"headers", {{"Retry-After", "1"}}}});
  std::string r = s.issue_tokens("ann@example.test")["refresh"];
  for (int i = 0; i < 2; ++i) {
    Answer a = service_call(s, "POST", "/auth/refresh-tokens", {{"refreshToken", r}});
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body["error"]["message"], "busy");
  }
  // The faults did not reach the route: the refresh token is still good.
  EXPECT_EQ(service_call(s, "POST", "/auth/refresh-tokens", {{"refreshToken", r}}).status, 200);
  auto seen = s.requests_of("refresh");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["outcome"], "injected");
  EXPECT_EQ(seen[2]["outcome"], "answered");
}

TEST_F(StandinTest, FaultsQueueInOrderAndWildcardMatchesAnyRoute) {
  s.fault(json::array({{{"route", "*"}, {"status", 500}}, {{"route", "calendar"}, {"status", 429}}}));
  std::string token = sign_in("ann@example.test");
  const std::string path = kOneDay;
  EXPECT_EQ(service_call(s, "POST", "/auth/refresh-tokens", {{"refreshToken", "x"}}).status, 500);  // wildcard taken first
  EXPECT_EQ(api("GET", path, token).status, 429);
  EXPECT_EQ(api("GET", path, token).status, 200);
}

TEST_F(StandinTest, DelayedFaultStillRunsTheRoute) {
  s.fault({{"route", "meeting"}, {"delay_ms", 300}});
  auto start = std::chrono::steady_clock::now();
  Answer a = api("POST", "/meetings", sign_in("ann@example.test"), create_body(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(a.status, 201);
}

// The route acts, then the connection is cut: the meeting exists and the chunk is stored, but
// neither caller hears of it.
TEST_F(StandinTest, LostAnswerComesAfterTheRouteActed) {
  const std::string token = sign_in("ann@example.test");
  s.fault({{"route", "meeting"}, {"lose_answer", true}});
  Answer lost = send("POST", "/meetings",
                     {{"x-zelqo-client", "linux/0.2.16"}, {"Authorization", "Bearer " + token},
                      {"Content-Type", "application/json"}},
                     create_body(1).dump());
  EXPECT_EQ(lost.status, 0) << lost.text;
  auto seen = s.requests_of("meeting");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["outcome"], "answer_lost");
  EXPECT_EQ(seen[0]["status"], 201);
  json meetings = s.state()["meetings"];
  ASSERT_EQ(meetings.size(), 1u);

  // The meeting's links were handed out with the lost answer; a new one stands in for them.
  Answer relinked = api("POST", "/meetings/" + meetings[0]["id"].get<std::string>() + "/re-request-upload-urls", token,
                        {{"chunk_indices", {0}}});
  ASSERT_EQ(relinked.status, 200) << relinked.text;
  s.fault({{"route", "storage"}, {"lose_answer", true}});
  EXPECT_EQ(put_bytes(links_of(relinked.body)[0], "bytes").status, 0);
  json chunk = s.state()["meetings"][0]["chunks"][0];
  EXPECT_EQ(chunk["stored"], true);
  EXPECT_EQ(chunk["puts"], 1);
}

TEST_F(StandinTest, DroppedConnectionGetsNoAnswer) {
  s.fault({{"route", "storage"}, {"drop", true}});
  std::string token = sign_in("ann@example.test");
  Answer created = api("POST", "/meetings", token, create_body(1));
  Answer dropped = put_bytes(links_of(created.body)[0], "bytes");
  EXPECT_EQ(dropped.status, 0);
  EXPECT_EQ(s.state()["meetings"][0]["chunks"][0]["stored"], false);
  EXPECT_EQ(put_bytes(links_of(created.body)[0], "bytes").status, 200);
}

TEST_F(StandinTest, BadFaultsAreRefused) {
  for (json fault : {json{{"status", 500}}, json{{"route", "code"}}, json{{"route", "code"}, {"status", 99}},
                    json{{"route", "code"}, {"status", 500}, {"count", 0}}, json{{"route", "code"}, {"delay_ms", -1}},
                    json{{"route", "code"}, {"lose_answer", true}, {"status", 500}},
                    json{{"route", "code"}, {"lose_answer", true}, {"drop", true}}, json{{"route", "code"}, {"lose_answer", 1}}})
    EXPECT_EQ(s.call("POST", "/__standin/faults", fault).status, 400) << fault.dump();
  s.fault({{"route", "code"}, {"status", 500}, {"count", 9}});
  s.clear_faults();
  EXPECT_TRUE(s.call("GET", "/__standin/faults").body["scripted"].empty());
}

// The outcome (status, 0 for a drop) of n calls of the refresh route.
std::vector<long> refresh_outcomes(Standin& s, int n) {
  std::vector<long> out;
  for (int i = 0; i < n; ++i) out.push_back(service_call(s, "POST", "/auth/refresh-tokens", {{"refreshToken", "x"}}).status);
  return out;
}

TEST(StandinRandomFaults, SameSeedSameFailures) {
  Standin a, b;
  ASSERT_TRUE(a.running() && b.running());
  a.random_faults(7, 0.4, {"refresh"}, 0.3, {500, 503});
  b.random_faults(7, 0.4, {"refresh"}, 0.3, {500, 503});
  auto first = refresh_outcomes(a, 30);
  EXPECT_EQ(first, refresh_outcomes(b, 30));
  int failures = 0, drops = 0;
  for (long st : first) {
    failures += st != 401;
    drops += st == 0;
    EXPECT_TRUE(st == 401 || st == 500 || st == 503 || st == 0) << st;
  }
  EXPECT_GT(failures, 3);
  EXPECT_LT(failures, 27);
  EXPECT_GT(drops, 0);
  // Other routes are left alone.
  EXPECT_EQ(service_call(a, "GET", "/integrations/calendar/events").status, 401);
}

TEST_F(StandinTest, RandomFaultExtremes) {
  s.random_faults(1, 1.0, {}, 0.0, {502});
  for (long st : refresh_outcomes(s, 5)) EXPECT_EQ(st, 502);
  s.random_faults(1, 0.0);
  for (long st : refresh_outcomes(s, 5)) EXPECT_EQ(st, 401);
}

}  // namespace
