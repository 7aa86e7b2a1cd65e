// The sign-in commands against the stand-in service and the real Secret Service.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "auth/sign_in.h"
#include "auth_fixture.h"
#include "framework_core/log.h"
#include "keyring_helpers.h"
#include "support/temp_dir.h"

using namespace zelqo_desktop_lib::auth;
using nlohmann::json;
using zelqo::test::AuthFixture;

namespace {

// The opener as the framework gives it: records every URL; a test may make it fail or act
// like the person's browser.
class Opener {
 public:
  // Optional hook, called after the URL is recorded; its Status becomes the opener's result. Left
  // empty, every open succeeds.
  std::function<zelqo::Status<>(const std::string&)> on_open;

  // The closure captures this, so the Opener must outlive every command given it. The URL is
  // recorded and waiters are woken before on_open runs, so wait_for_count sees the URL even while
  // on_open is still working.
  OpenUrl fn() {
    return [this](const std::string& url) -> zelqo::Status<> {
      {
        std::lock_guard lock(mu_);
        urls_.push_back(url);
      }
      cv_.notify_all();
      if (on_open) return on_open(url);
      return zelqo::ok_unit();
    };
  }
  // Waits (real time) until n URLs were opened.
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after 10 s of real time and then returns false if fewer than n URLs were opened.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return urls_.size() >= n; });
  }
  // An index past the end gives an empty string instead of throwing.
  std::string url(std::size_t i) {
    std::lock_guard lock(mu_);
    return i < urls_.size() ? urls_[i] : std::string();
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return urls_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> urls_;
};

// Reads pending under pending_mu, the lock that guards it.
bool has_pending(AuthState& state) {
  std::lock_guard lock(state.pending_mu);
  return state.pending.has_value();
}

// An empty string when nothing is pending.
std::string pending_state(AuthState& state) {
  std::lock_guard lock(state.pending_mu);
  return state.pending ? state.pending->state : std::string();
}

class SignIn : public AuthFixture {
 protected:
  // The browser round trip, inline in the opener: visit, then hand the link's code (or error)
  // to the waiting command as the deep-link handler would.
  void browse_and_return(const std::string& extra_query = "") {
    // Runs on the command's own thread, inside its call to the opener, so the pending sign-in
    // already exists when complete_pending_sign_in is called. A link with an error member becomes
    // a Denied result; any other hands over its code. The EXPECT checks that the link's state
    // matched the pending one.
    opener_.on_open = [this, extra_query](const std::string& url) -> zelqo::Status<> {
      const std::string link = browser_visit(url, extra_query);
      auto q = link_query(link);
      SignInResult result = q.count("error") ? SignInResult(zelqo::err(AuthError::of(AuthError::Kind::Denied)))
                                             : SignInResult(q["code"]);
      EXPECT_TRUE(complete_pending_sign_in(*state_, q["state"], std::move(result)));
      return zelqo::ok_unit();
    };
  }
  Opener opener_;
};

// ---- one-time code ----

TEST_F(SignIn, OneTimeCodeSignsInWithTrimmedValues) {
  const std::string code = standin_->seed_account("otp@example.test");
  // Both values carry white space before and after, including a tab, a newline and a trailing
  // NO-BREAK SPACE; the request body checked below shows both trimmed.
  auto r = auth_verify_otp(*state_, " \totp@example.test\n", "  " + code + "\xC2\xA0");
  ASSERT_TRUE(r) << r.error().dump();
  ASSERT_TRUE(r->is_object());
  // The answer holds exactly accessToken followed by user, in that order.
  EXPECT_EQ(r->begin().key(), "accessToken");
  EXPECT_TRUE((*r)["accessToken"].is_string());
  EXPECT_EQ((*r)["user"]["email"], "otp@example.test");
  EXPECT_EQ(r->size(), 2u);

  auto reqs = standin_->requests_of("code");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>()), json({{"email", "otp@example.test"}, {"token", code}}));
  EXPECT_EQ(reqs[0]["headers"]["x-zelqo-client"], "linux/0.2.16");
  EXPECT_EQ(cached_access_token(*state_), (*r)["accessToken"].get<std::string>());
  // The stored refresh token is the one the service issued: it refreshes.
  ASSERT_TRUE(stored_refresh_token().has_value());
  auto refreshed = refresh_access_token(*state_, clock_);
  ASSERT_TRUE(refreshed) << auth_error_json(refreshed.error()).dump();
  EXPECT_TRUE(refreshed->has_value());
}

TEST_F(SignIn, OneTimeCodeFailures) {
  standin_->seed_account("otpfail@example.test");
  auto wrong = auth_verify_otp(*state_, "otpfail@example.test", "000000x");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error()["code"], "api");
  EXPECT_EQ(wrong.error()["status"], 400);
  EXPECT_EQ(wrong.error()["body"]["error"]["code"], "invalid_otp");

  // A code that is only white space trims to empty and is still sent; the service's refusal comes
  // back as an api error.
  auto empty = auth_verify_otp(*state_, "otpfail@example.test", "   ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error()["code"], "api");
  auto reqs = standin_->requests_of("code");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(json::parse(reqs[1]["body"].get<std::string>())["token"], "");  // sent; the service decides

  // With every answer on the code route dropped, the command reports network.
  standin_->fault({{"route", "code"}, {"drop", true}, {"count", 5}});
  auto dropped = auth_verify_otp(*state_, "otpfail@example.test", "1");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), json({{"code", "network"}}));
  standin_->clear_faults();

  // A 200 answer without tokens is bad_response, and nothing is written to the store.
  standin_->fault({{"route", "code"}, {"status", 200}, {"body", {{"user", {{"id", 1}}}}}});
  auto no_tokens = auth_verify_otp(*state_, "otpfail@example.test", "1");
  ASSERT_FALSE(no_tokens);
  EXPECT_EQ(no_tokens.error(), json({{"code", "bad_response"}}));
  EXPECT_FALSE(stored_refresh_token().has_value());  // nothing stored by a failed sign-in
}

struct UserCase {
  const char* name;
  json answer;
  json user;
};

// The user is the user member as given when the answer has one, even null; otherwise it is the
// whole answer with tokens, accessToken, refreshToken, access, refresh and session removed. For
// example, accessToken A1, refreshToken R1 and id 7 leave only id 7.
TEST_F(SignIn, TheUserIsTheUserMemberOrTheAnswerWithoutItsTokens) {
  const UserCase cases[] = {
      {"top-level tokens and id", {{"accessToken", "A1"}, {"refreshToken", "R1"}, {"id", 7}}, {{"id", 7}}},
      {"user member unchanged",
       {{"tokens", {{"access", "A2"}, {"refresh", "R2"}}}, {"user", {{"id", 9}, {"name", "Ann"}}}, {"id", 1}},
       {{"id", 9}, {"name", "Ann"}}},
      {"user null", {{"access", "A3"}, {"refresh", "R3"}, {"user", nullptr}}, nullptr},
      {"every token member removed",
       {{"tokens", {{"access", "A4"}, {"refresh", "R4"}}}, {"accessToken", "x"}, {"refreshToken", "y"},
        {"access", "z"}, {"refresh", "w"}, {"session", {{"s", 1}}}, {"plan", "pro"}},
       {{"plan", "pro"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->fault({{"route", "code"}, {"status", 200}, {"body", c.answer}});
    auto r = auth_verify_otp(*state_, "user@example.test", "1");
    ASSERT_TRUE(r) << r.error().dump();
    EXPECT_EQ(json((*r)["user"]), c.user);
    // The expected pair comes from extract_tokens on the same answer, so the test does not restate
    // which member wins.
    const auto pair = extract_tokens(c.answer);
    EXPECT_EQ((*r)["accessToken"], pair->access);
    EXPECT_EQ(stored_refresh_token(), pair->refresh);
  }
}

// The user is compared as dumped text, so its members must keep the service's order: refreshToken,
// zone, accessToken, email gives zone then email, not a sorted order.
TEST_F(SignIn, TheUserKeepsTheServicesKeyOrder) {
  const char* answers[][2] = {
      {R"({"tokens":{"access":"A","refresh":"R"},"user":{"name":"Ann","id":9,"plan":{"tier":"pro","active":true}}})",
       R"({"name":"Ann","id":9,"plan":{"tier":"pro","active":true}})"},
      {R"({"refreshToken":"R","zone":"UTC","accessToken":"A","email":"a@b.c"})", R"({"zone":"UTC","email":"a@b.c"})"},
  };
  for (const auto& [answer, user] : answers) {
    SCOPED_TRACE(answer);
    standin_->fault({{"route", "code"}, {"status", 200}, {"body", answer}});
    auto r = auth_verify_otp(*state_, "user@example.test", "1");
    ASSERT_TRUE(r) << r.error().dump();
    EXPECT_EQ((*r)["user"].dump(), user);
  }
}

// Tokens go into request headers and the credential store as they are: a control character or
// white space in either makes the answer malformed, and the session stays as it was.
TEST_F(SignIn, TokensWithControlCharactersOrSpacesAreMalformedAnswers) {
  // Each answer is served once on the code route and once on the refresh route; both must reject
  // it.
  struct Case {
    const char* name;
    json answer;
  };
  const Case cases[] = {
      {"access with CR LF", {{"tokens", {{"access", "A\r\nx-injected: 1"}, {"refresh", "R"}}}}},
      {"access ending in LF", {{"accessToken", "A\n"}, {"refreshToken", "R"}}},
      {"access with NUL", {{"access", std::string("A\0B", 3)}, {"refresh", "R"}}},
      {"access with a space", {{"tokens", {{"access", "Bearer A"}, {"refresh", "R"}}}}},
      {"access with DEL", {{"accessToken", "A\x7f"}, {"refreshToken", "R"}}},
      {"refresh with a tab", {{"tokens", {{"access", "A"}, {"refresh", "R\tS"}}}}},
      {"refresh with a leading space", {{"accessToken", "A"}, {"refreshToken", " R"}}},
      {"refresh with NEXT LINE", {{"tokens", {{"access", "A"}, {"refresh", "R\xC2\x85"}}}}},
      {"access with NO-BREAK SPACE", {{"tokens", {{"access", "A\xC2\xA0"}, {"refresh", "R"}}}}},
      {"access with LINE SEPARATOR", {{"accessToken", "A\xE2\x80\xA8"}, {"refreshToken", "R"}}},
      // The preferred member decides; a clean one behind it is not taken instead.
      {"unclean nested before clean camel",
       {{"tokens", {{"access", "A\r\n"}, {"refresh", "R"}}}, {"accessToken", "A"}, {"refreshToken", "R"}}},
  };
  // Establishes a session whose access token and stored refresh token must come through every case
  // unchanged.
  seed_session("kept@example.test");
  auto first = valid_access_token(*state_, clock_);
  ASSERT_TRUE(first && first->has_value()) << (first ? "signed out" : auth_error_json(first.error()).dump());
  const std::string access = **first;
  const auto refresh = stored_refresh_token();
  ASSERT_TRUE(refresh.has_value());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->fault({{"route", "code"}, {"status", 200}, {"body", c.answer}});
    auto signed_in = auth_verify_otp(*state_, "other@example.test", "1");
    ASSERT_FALSE(signed_in);
    EXPECT_EQ(signed_in.error(), json({{"code", "bad_response"}}));

    standin_->fault({{"route", "refresh"}, {"status", 200}, {"body", c.answer}});
    auto refreshed = refresh_access_token(*state_, clock_);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(auth_error_json(refreshed.error()), json({{"code", "bad_response"}}));

    // After each rejected answer, the stored refresh token, the cached access token and the token
    // the command hands out are all still the old ones.
    EXPECT_EQ(stored_refresh_token(), refresh);
    EXPECT_EQ(cached_access_token(*state_), access);
    auto token = auth_access_token(*state_, clock_);
    ASSERT_TRUE(token) << token.error().dump();
    ASSERT_TRUE(token->is_string()) << token->dump();
    EXPECT_EQ(token->get<std::string>(), access);
  }
  // The kept session still works at the service.
  auto renewed = refresh_access_token(*state_, clock_);
  ASSERT_TRUE(renewed && renewed->has_value()) << (renewed ? "signed out" : auth_error_json(renewed.error()).dump());
  EXPECT_NE(stored_refresh_token(), refresh);
}

// ---- the program's own entry, the log ----

TEST_F(SignIn, TheRealEntryHoldsTheIssuedTokenUntilSignOutAndNoLogHoldsIt) {
  // Logs go to a fresh directory, so every file read at the end was written during this test.
  zelqo::test::TempDir logs;
  zelqo::log::init({logs.path()});
  // The default CredentialEntry is the program's own entry, confirmed by the two asserts below.
  make_state(CredentialEntry{});  // ai.hollarn.desktop / refresh_token
  ASSERT_EQ(state_->entry.service, "ai.hollarn.desktop");
  ASSERT_EQ(state_->entry.account, "refresh_token");

  // Every token the test sees goes here; none may appear in any log file.
  std::vector<std::string> secrets;
  // A browser sign-in: the stored token must be the one the service issued (it refreshes), and
  // secret-tool must see it under the program's entry.
  browse_and_return();
  auto r = auth_oauth_start(*state_, clock_, opener_.fn(), "google");
  ASSERT_TRUE(r) << r.error().dump();
  secrets.push_back((*r)["accessToken"]);
  auto issued = stored_refresh_token();
  ASSERT_TRUE(issued.has_value());
  // secret_tool_lookup reads the entry from outside the program and must match what the store
  // holds.
  EXPECT_EQ(zelqo::test::secret_tool_lookup("ai.hollarn.desktop", "refresh_token"), issued);
  secrets.push_back(*issued);
  // A refresh rotates the stored token, so both the issued and the rotated token are kept for the
  // log check.
  auto refreshed = refresh_access_token(*state_, clock_);
  ASSERT_TRUE(refreshed) << auth_error_json(refreshed.error()).dump();
  secrets.push_back(**refreshed);
  auto rotated = stored_refresh_token();
  ASSERT_TRUE(rotated.has_value());
  EXPECT_EQ(zelqo::test::secret_tool_lookup("ai.hollarn.desktop", "refresh_token"), rotated);
  secrets.push_back(*rotated);

  // A one-time-code sign-in with a known token in the answer.
  standin_->fault({{"route", "code"}, {"status", 200},
                   {"body", {{"accessToken", "known-access-1"}, {"refreshToken", "known-refresh-1"}, {"id", 3}}}});
  ASSERT_TRUE(auth_verify_otp(*state_, "real@example.test", "1"));
  EXPECT_EQ(zelqo::test::secret_tool_lookup("ai.hollarn.desktop", "refresh_token"), "known-refresh-1");
  secrets.push_back("known-refresh-1");
  secrets.push_back("known-access-1");
  // A refused refresh of it, a failed exchange, a timeout: paths that might log.
  standin_->fault({{"route", "refresh"}, {"status", 401}, {"count", 1}});
  EXPECT_FALSE(refresh_access_token(*state_, clock_));
  EXPECT_FALSE(zelqo::test::secret_tool_lookup("ai.hollarn.desktop", "refresh_token").has_value());

  standin_->fault({{"route", "code"}, {"status", 200},
                   {"body", {{"accessToken", "known-access-2"}, {"refreshToken", "known-refresh-2"}}}});
  // The leading space in the address is trimmed and the sign-in succeeds.
  ASSERT_TRUE(auth_verify_otp(*state_, " real@example.test", "1"));
  secrets.push_back("known-refresh-2");
  EXPECT_EQ(zelqo::test::secret_tool_lookup("ai.hollarn.desktop", "refresh_token"), "known-refresh-2");
  // Signing out answers null and removes the entry from the keyring.
  EXPECT_EQ(auth_sign_out(*state_).value(), json(nullptr));
  EXPECT_FALSE(zelqo::test::secret_tool_lookup("ai.hollarn.desktop", "refresh_token").has_value());

  zelqo::log::shutdown();
  std::string all_logs;
  for (const auto& f : std::filesystem::recursive_directory_iterator(logs.path()))
    if (f.is_regular_file()) all_logs += zelqo::test::read_file(f.path());
  // Searching for an empty string always matches at position 0, so each collected token must be
  // non-empty for the search to mean anything.
  for (const auto& s : secrets) {
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(all_logs.find(s), std::string::npos) << "a token reached the log";
  }
}

// ---- browser sign-in ----

TEST_F(SignIn, BrowserSignInRoundTrip) {
  browse_and_return();
  auto r = auth_oauth_start(*state_, clock_, opener_.fn(), "apple");
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ((*r)["user"]["email"], "apple.user@example.test");
  EXPECT_FALSE(has_pending(*state_));

  auto provider = standin_->requests_of("provider");
  ASSERT_EQ(provider.size(), 1u);
  EXPECT_EQ(provider[0]["path"], "/auth/oauth/apple/url");
  EXPECT_EQ(provider[0]["query"]["client"], "desktop");
  // The state sent to the provider route has 22 characters and the challenge 43, and no
  // code_challenge_method parameter is sent.
  const std::string st = provider[0]["query"]["state"];
  const std::string challenge = provider[0]["query"]["code_challenge"];
  EXPECT_EQ(st.size(), 22u);
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_FALSE(provider[0]["query"].contains("code_challenge_method"));
  auto exchange = standin_->requests_of("exchange");
  ASSERT_EQ(exchange.size(), 1u);
  const json body = json::parse(exchange[0]["body"].get<std::string>());
  EXPECT_EQ(body["provider"], "apple");
  // The verifier sent to the exchange, run through pkce_challenge, must give the challenge sent to
  // the provider route, which ties the two requests to the same sign-in.
  EXPECT_EQ(pkce_challenge(body["codeVerifier"].get<std::string>()), challenge);
  EXPECT_EQ(body["codeVerifier"].get<std::string>().size(), 43u);
  ASSERT_EQ(opener_.count(), 1u);
  // The opened URL carries the same state the provider route was given.
  EXPECT_NE(opener_.url(0).find("state=" + st), std::string::npos);
}

TEST_F(SignIn, UnsupportedProviderFailsAtOnceAndLeavesAWaitingSignInAlone) {
  std::promise<CommandResult> first;
  auto first_done = first.get_future();
  std::thread waiter([&] { first.set_value(auth_oauth_start(*state_, clock_, opener_.fn(), "google")); });
  ASSERT_TRUE(opener_.wait_for_count(1));
  const std::string waiting = pending_state(*state_);
  standin_->clear_requests();

  for (const char* bad : {"Google", "github", "", "google "}) {
    auto r = auth_oauth_start(*state_, clock_, opener_.fn(), bad);
    ASSERT_FALSE(r);
    // Shaped like a service refusal with status 400, although requests().empty() below shows no
    // request was made.
    EXPECT_EQ(r.error(), json({{"code", "api"}, {"status", 400}, {"body", {{"message", "Unsupported sign-in provider"}}}}));
  }
  EXPECT_TRUE(standin_->requests().empty());
  EXPECT_EQ(pending_state(*state_), waiting);
  EXPECT_EQ(auth_oauth_cancel(*state_).value(), json(nullptr));
  waiter.join();
  EXPECT_EQ(first_done.get().error(), json({{"code", "cancelled"}}));
}

// Starting a second sign-in makes the first one return cancelled before either link arrives.
TEST_F(SignIn, ANewerSignInReplacesTheOlderOne) {
  std::promise<CommandResult> first, second;
  auto f1 = first.get_future();
  auto f2 = second.get_future();
  std::thread t1([&] { first.set_value(auth_oauth_start(*state_, clock_, opener_.fn(), "google")); });
  ASSERT_TRUE(opener_.wait_for_count(1));
  const std::string first_state = pending_state(*state_);
  std::thread t2([&] { second.set_value(auth_oauth_start(*state_, clock_, opener_.fn(), "google")); });
  ASSERT_TRUE(opener_.wait_for_count(2));
  t1.join();
  EXPECT_EQ(f1.get().error(), json({{"code", "cancelled"}}));
  const std::string second_state = pending_state(*state_);
  EXPECT_NE(second_state, first_state);

  // The first sign-in's link finds nobody; the second keeps waiting.
  EXPECT_FALSE(complete_pending_sign_in(*state_, first_state, SignInResult(std::string("code-for-first"))));
  EXPECT_EQ(pending_state(*state_), second_state);
  EXPECT_EQ(f2.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  // Its own link ends it, through the service's exchange.
  const std::string link = browser_visit(opener_.url(1));
  auto q = link_query(link);
  EXPECT_EQ(q["state"], second_state);
  EXPECT_TRUE(complete_pending_sign_in(*state_, q["state"], SignInResult(q["code"])));
  t2.join();
  auto r = f2.get();
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_FALSE(has_pending(*state_));
}

// An http address, a non-JSON body, a url that is not a string, a malformed address or one without
// a host each give bad_response; a non-success status gives api with status and body, null when
// the body is not JSON; no answer gives network. No case leaves a sign-in pending or opens a
// browser.
TEST_F(SignIn, ProviderAddressFailures) {
  struct Case {
    const char* name;
    json fault;
    json error;
  };
  const Case cases[] = {
      {"http url", {{"route", "provider"}, {"status", 200}, {"body", {{"url", "http://127.0.0.1/x"}}}},
       {{"code", "bad_response"}}},
      {"not json", {{"route", "provider"}, {"status", 200}, {"body", "https://example.test/"}}, {{"code", "bad_response"}}},
      {"url not a string", {{"route", "provider"}, {"status", 200}, {"body", {{"url", 5}}}}, {{"code", "bad_response"}}},
      {"not a url", {{"route", "provider"}, {"status", 200}, {"body", {{"url", "https//nope"}}}}, {{"code", "bad_response"}}},
      {"no host", {{"route", "provider"}, {"status", 200}, {"body", {{"url", "https://"}}}}, {{"code", "bad_response"}}},
      {"refused", {{"route", "provider"}, {"status", 503}, {"body", {{"error", "x"}}}},
       {{"code", "api"}, {"status", 503}, {"body", {{"error", "x"}}}}},
      {"refused not json", {{"route", "provider"}, {"status", 500}, {"body", "oops"}},
       {{"code", "api"}, {"status", 500}, {"body", nullptr}}},
      {"no answer", {{"route", "provider"}, {"drop", true}, {"count", 5}}, {{"code", "network"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before each case, so only that case's fault applies.
    standin_->clear_faults();
    standin_->fault(c.fault);
    auto r = auth_oauth_start(*state_, clock_, opener_.fn(), "google");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(has_pending(*state_));
  }
  EXPECT_EQ(opener_.count(), 0u);
}

// The hook cancels from inside the opener, so each start returns cancelled right after opening.
// The URLs must reach the opener exactly as given, keeping the upper-case scheme, |, [], # and {}.
TEST_F(SignIn, ProviderAddressesABrowserReadsAreOpenedAsGiven) {
  opener_.on_open = [this](const std::string&) -> zelqo::Status<> {
    (void)auth_oauth_cancel(*state_);
    return zelqo::ok_unit();
  };
  const char* addresses[] = {"HTTPS://example.test/authorize", "https://id.example.test/o?scope=a|b",
                             "https://id.example.test/o?ids[]=1#x{1}"};
  std::size_t i = 0;
  for (const char* address : addresses) {
    SCOPED_TRACE(address);
    standin_->clear_faults();
    standin_->fault({{"route", "provider"}, {"status", 200}, {"body", {{"url", address}}}});
    auto r = auth_oauth_start(*state_, clock_, opener_.fn(), "google");
    EXPECT_EQ(r.error(), json({{"code", "cancelled"}}));
    EXPECT_EQ(opener_.url(i++), address);
  }
}

// A failed opener is bad_response, and the pending sign-in is cleared.
TEST_F(SignIn, ABrowserThatCannotOpenIsABadResponse) {
  opener_.on_open = [](const std::string&) -> zelqo::Status<> { return zelqo::err(std::string("no browser")); };
  auto r = auth_oauth_start(*state_, clock_, opener_.fn(), "google");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), json({{"code", "bad_response"}}));
  EXPECT_FALSE(has_pending(*state_));
}

// On the fake clock 599 s is not enough to end the wait; 2 s more makes 601 s, past the ten-minute
// limit, and the command ends as timeout. The real-time waits give the worker thread time to
// notice each advance.
TEST_F(SignIn, NoLinkWithinTenMinutesTimesOut) {
  zelqo::test::FakeClock clock(clock_.unix_millis());
  std::promise<CommandResult> done;
  auto f = done.get_future();
  std::thread t([&] { done.set_value(auth_oauth_start(*state_, clock, opener_.fn(), "google")); });
  ASSERT_TRUE(opener_.wait_for_count(1));
  clock.advance(std::chrono::seconds(599));
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(has_pending(*state_));
  clock.advance(std::chrono::seconds(2));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  t.join();
  EXPECT_EQ(f.get().error(), json({{"code", "timeout"}}));
  EXPECT_FALSE(has_pending(*state_));
}

// A link with an error gives denied, and the exchange route is never called.
TEST_F(SignIn, ADeniedLinkEndsTheSignIn) {
  browse_and_return("&error=access_denied");
  auto r = auth_oauth_start(*state_, clock_, opener_.fn(), "google");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), json({{"code", "denied"}}));
  EXPECT_TRUE(standin_->requests_of("exchange").empty());
}

// A 401 from the exchange comes back as an api error, and the stored refresh token from before is
// unchanged.
TEST_F(SignIn, ARefusedExchangeKeepsTheExistingSignIn) {
  seed_session("existing@example.test");
  const auto before = stored_refresh_token();
  standin_->fault({{"route", "exchange"}, {"status", 401}, {"body", {{"error", "x"}}}});
  browse_and_return();
  auto r = auth_oauth_start(*state_, clock_, opener_.fn(), "google");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), json({{"code", "api"}, {"status", 401}, {"body", {{"error", "x"}}}}));
  EXPECT_EQ(stored_refresh_token(), before);
  EXPECT_FALSE(has_pending(*state_));
}

// With the exchange's answers dropped, the sign-in reports network.
TEST_F(SignIn, ExchangeWithoutAnswerIsNetwork) {
  standin_->fault({{"route", "exchange"}, {"drop", true}, {"count", 5}});
  browse_and_return();
  auto r = auth_oauth_start(*state_, clock_, opener_.fn(), "google");
  EXPECT_EQ(r.error(), json({{"code", "network"}}));
}

// Cancelling with nothing pending still answers null.
TEST_F(SignIn, CancelWithNothingWaitingAnswersNull) {
  EXPECT_EQ(auth_oauth_cancel(*state_).value(), json(nullptr));
  EXPECT_FALSE(has_pending(*state_));
}

// The service answers with tokens, but the store's collection is locked, so the sign-in fails as
// keychain and no access token is cached.
TEST_F(SignIn, ASignInThatCannotStoreItsTokensIsKeychain) {
  zelqo::test::KeyringCollection collection("zelqo-signin-locked-" + std::to_string(::getpid()));
  ASSERT_FALSE(collection.path().empty()) << collection.error();
  zelqo_desktop_lib::platform::secret_service::LibsecretStore locked_store(
      {collection.path(), std::chrono::milliseconds(5000)});
  ASSERT_TRUE(collection.lock());
  auto client = zelqo_desktop_lib::net::service_client();
  ASSERT_TRUE(client);
  AuthState state(*client, locked_store, entry_for_test());
  standin_->fault({{"route", "code"}, {"status", 200}, {"body", {{"accessToken", "A"}, {"refreshToken", "R"}}}});
  auto r = auth_verify_otp(state, "k@example.test", "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), json({{"code", "keychain"}}));
  EXPECT_FALSE(cached_access_token(state).has_value());
}

}  // namespace
