// The token provider, the credential-store functions and the two inline commands, against the
// stand-in service and the real Secret Service.
#include <gtest/gtest.h>

#include <thread>

#include "auth/sign_in.h"
#include "auth_fixture.h"
#include "keyring_helpers.h"

using namespace zelqo_desktop_lib::auth;
using nlohmann::json;
using zelqo::test::AuthFixture;

namespace {

using TokenProvider = AuthFixture;

// Pins the expiry boundary. A token that expires 61 s from now is served from the cache and sends
// no request. One that expires exactly 60 s from now counts as stale and gets one refresh, so a
// cached token is used only while its expiry is more than 60 s away.
TEST_F(TokenProvider, ExpiryMarginIsSixtySeconds) {
  seed_session("margin@example.test");
  const auto now = clock_.unix_seconds();

  const std::string fresh = token_with({{"exp", now + 61}});
  set_cached_access_token(*state_, fresh);
  auto kept = valid_access_token(*state_, clock_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->value_or(""), fresh);
  EXPECT_TRUE(standin_->requests_of("refresh").empty());

  const std::string stale = token_with({{"exp", now + 60}});
  set_cached_access_token(*state_, stale);
  // The generation is read before the refresh so that the later check can show that storing the
  // renewed token advanced it.
  const auto before = token_generation(*state_);
  auto renewed = valid_access_token(*state_, clock_);
  ASSERT_TRUE(renewed) << auth_error_json(renewed.error()).dump();
  ASSERT_TRUE(renewed->has_value());
  EXPECT_NE(**renewed, stale);
  EXPECT_EQ(standin_->requests_of("refresh").size(), 1u);
  EXPECT_EQ(cached_access_token(*state_), *renewed);
  EXPECT_GT(token_generation(*state_), before);
  // The stand-in rotates refresh tokens: the new one replaced the spent one.
  auto stored = stored_refresh_token();
  ASSERT_TRUE(stored.has_value());
  // A further refresh with whatever is now stored must succeed, which shows that the rotated token
  // was written back in a usable form.
  auto again = refresh_access_token(*state_, clock_);
  ASSERT_TRUE(again) << auth_error_json(again.error()).dump();
  EXPECT_TRUE(again->has_value());
}

// None of these expiries can be read as a whole, non-negative number of seconds. The cases are: no
// dots, a fractional value, a negative value, a string, no exp claim at all, and a payload that
// cannot be decoded. Each token must come back unchanged with no refresh, even where its value
// would read as past.
TEST_F(TokenProvider, TokensWhoseExpiryCannotBeReadAreUsedAsTheyAre) {
  seed_session("opaque@example.test");
  const auto now = clock_.unix_seconds();
  const std::string cases[] = {
      "opaque-token-without-dots",
      token_with({{"exp", static_cast<double>(now) - 0.5}}),
      token_with({{"exp", -5}}),
      token_with({{"exp", std::to_string(now - 100)}}),
      token_with({{"sub", "no exp"}}),
      "head.!!!.sig",
  };
  for (const auto& token : cases) {
    set_cached_access_token(*state_, token);
    auto got = valid_access_token(*state_, clock_);
    ASSERT_TRUE(got) << token;
    EXPECT_EQ(got->value_or(""), token);
  }
  EXPECT_TRUE(standin_->requests_of("refresh").empty());
}

// Checks the wire shape of one refresh. It is a POST to the refresh path, with a JSON body
// carrying only the stored refresh token, the two client identification headers, and no
// authorization header.
TEST_F(TokenProvider, RefreshRequestShape) {
  seed_session("shape@example.test");
  const auto refresh = stored_refresh_token().value_or("");
  auto got = refresh_access_token(*state_, clock_);
  ASSERT_TRUE(got) << auth_error_json(got.error()).dump();
  auto reqs = standin_->requests_of("refresh");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/auth/refresh-tokens");
  // The body is parsed before comparing, so key order and spacing in the sent text do not matter.
  EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>()), json({{"refreshToken", refresh}}));
  EXPECT_EQ(reqs[0]["headers"]["x-zelqo-client"], "linux/0.2.16");
  EXPECT_EQ(reqs[0]["headers"]["user-agent"], "ZelqoDesktop/0.2.16 (Linux)");
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization"));
}

// The expired cached token makes both threads need a refresh. The first refresh is held back 400
// ms and t2 starts 100 ms late, so t2 arrives while t1's refresh is in flight. Both must get the
// same token from a single request.
TEST_F(TokenProvider, TwoStaleCallersShareOneRefresh) {
  seed_session("flight@example.test");
  set_cached_access_token(*state_, token_with({{"exp", clock_.unix_seconds() - 10}}));
  // Holding the first refresh in flight long enough for the second caller to queue behind it.
  standin_->fault({{"route", "refresh"}, {"delay_ms", 400}, {"count", 1}});
  // A failed call leaves its optional empty, which the assertions below then catch.
  std::optional<std::string> a, b;
  std::thread t1([&] {
    auto r = valid_access_token(*state_, clock_);
    if (r) a = *r;
  });
  std::thread t2([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = valid_access_token(*state_, clock_);
    if (r) b = *r;
  });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(standin_->requests_of("refresh").size(), 1u);
}

// Failures that may pass (402, 503, 429 and a dropped connection) are sent three times in all,
// sleeping 1 s and then 3 s between attempts. After that they are reported as Network, and the
// stored refresh token is left in place.
TEST_F(TokenProvider, PassingFailuresAreRetriedTwiceThenNetwork) {
  struct Case {
    const char* name;
    json fault;
    std::size_t requests;  // 0: not counted (the HTTP layer may resend on a dropped pooled connection)
  };
  const Case cases[] = {
      {"402", {{"route", "refresh"}, {"status", 402}, {"body", {{"error", "payment"}}}, {"count", 3}}, 3},
      {"503", {{"route", "refresh"}, {"status", 503}, {"count", 3}}, 3},
      {"429", {{"route", "refresh"}, {"status", 429}, {"count", 3}}, 3},
      {"dropped", {{"route", "refresh"}, {"drop", true}, {"count", 10}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->clear_requests();
    seed_session(std::string("retry") + c.name + "@example.test");
    const auto stored = stored_refresh_token();
    // A new fake clock for each case keeps the recorded sleeps to that case alone, since the
    // fixture clock would collect them across the loop.
    zelqo::test::FakeClock clock(clock_.unix_millis());
    standin_->fault(c.fault);
    auto r = refresh_access_token(*state_, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AuthError::Kind::Network);
    // The dropped case carries 0, which skips the request count.
    if (c.requests) EXPECT_EQ(standin_->requests_of("refresh").size(), c.requests);
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.0, 3.0}));
    EXPECT_EQ(stored_refresh_token(), stored);  // still signed in
    standin_->clear_faults();
  }
}

// Two 500 answers and then a success: three requests, the same 1 s and 3 s sleeps, and the third
// answer yields a token.
TEST_F(TokenProvider, ARetryThatSucceedsStoresTheNewTokens) {
  seed_session("recover@example.test");
  standin_->fault({{"route", "refresh"}, {"status", 500}, {"count", 2}});
  auto r = refresh_access_token(*state_, clock_);
  ASSERT_TRUE(r) << auth_error_json(r.error()).dump();
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(standin_->requests_of("refresh").size(), 3u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{1.0, 3.0}));
}

// 400, 401 and 403 are refusals. There is one request and no sleep, and both the stored entry and
// the cached token are gone before the command reports expired.
TEST_F(TokenProvider, RefusedRefreshSignsOutAtOnce) {
  for (int status : {400, 401, 403}) {
    SCOPED_TRACE(status);
    standin_->clear_requests();
    seed_session("refused" + std::to_string(status) + "@example.test");
    set_cached_access_token(*state_, "some-access-token");
    standin_->fault({{"route", "refresh"}, {"status", status}, {"count", 1}});
    // auth_refresh is the inline command, so its error is the JSON code object rather than an
    // AuthError.
    auto r = auth_refresh(*state_, clock_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), json({{"code", "expired"}}));
    EXPECT_EQ(standin_->requests_of("refresh").size(), 1u);  // no retry
    EXPECT_TRUE(clock_.sleeps().empty());
    EXPECT_FALSE(stored_refresh_token().has_value());
    EXPECT_FALSE(cached_access_token(*state_).has_value());
    EXPECT_EQ(auth_has_session(*state_).value(), json(false));
  }
}

// The first call spends one request and ends with expired. The second call finds no stored token,
// so it returns null and sends nothing.
TEST_F(TokenProvider, ARevokedRefreshTokenEndsTheSession) {
  seed_session("revoked@example.test");
  standin_->revoke_refresh_tokens("revoked@example.test");
  auto r = auth_access_token(*state_, clock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), json({{"code", "expired"}}));
  auto after = auth_access_token(*state_, clock_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after.value(), json(nullptr));  // signed out now: no request
  EXPECT_EQ(standin_->requests_of("refresh").size(), 1u);
}

// Each answer has a 2xx status but is not accepted. The first is HTML, the second is a nested pair
// without a refresh token, and the third has an empty nested access token beside a flat
// accessToken. Each must fail as BadResponse with the stored token and the empty cache untouched.
TEST_F(TokenProvider, UnusableSuccessAnswersAreBadResponses) {
  const json faults[] = {
      {{"route", "refresh"}, {"status", 200}, {"body", "<html>ok</html>"}, {"content_type", "text/html"}},
      {{"route", "refresh"}, {"status", 200}, {"body", {{"tokens", {{"access", "A"}}}}}},
      {{"route", "refresh"}, {"status", 201}, {"body", {{"tokens", {{"access", ""}, {"refresh", "R"}}}, {"accessToken", "A"}}}},
  };
  seed_session("bad@example.test");
  const auto stored = stored_refresh_token();
  for (const auto& f : faults) {
    SCOPED_TRACE(f.dump());
    standin_->fault(f);
    auto r = refresh_access_token(*state_, clock_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AuthError::Kind::BadResponse);
    EXPECT_EQ(stored_refresh_token(), stored);
    EXPECT_FALSE(cached_access_token(*state_).has_value());
  }
}

TEST_F(TokenProvider, EveryAnswerShapeOfTheServiceIsRead) {
  for (const char* shape : {"nested", "camel", "flat"}) {
    SCOPED_TRACE(shape);
    standin_->configure({{"token_shape", shape}});
    seed_session(std::string(shape) + "@example.test");
    const auto old_refresh = stored_refresh_token();
    auto r = refresh_access_token(*state_, clock_);
    ASSERT_TRUE(r) << auth_error_json(r.error()).dump();
    ASSERT_TRUE(r->has_value());
    // value_or(0) makes an expiry that cannot be read fail this comparison.
    EXPECT_EQ(token_expiry(**r).value_or(0) > static_cast<std::uint64_t>(clock_.unix_seconds()), true);
    auto new_refresh = stored_refresh_token();
    ASSERT_TRUE(new_refresh.has_value());
    EXPECT_NE(new_refresh, old_refresh);
  }
}

// With nothing stored, every command answers at once without a refresh request.
TEST_F(TokenProvider, SignedOutMeansNoRequest) {
  EXPECT_EQ(auth_access_token(*state_, clock_).value(), json(nullptr));
  EXPECT_EQ(auth_refresh(*state_, clock_).value(), json(nullptr));
  EXPECT_EQ(auth_has_session(*state_).value(), json(false));
  EXPECT_EQ(auth_sign_out(*state_).value(), json(nullptr));  // signing out twice is fine
  EXPECT_EQ(auth_has_session(*state_).value(), json(false));
  EXPECT_TRUE(standin_->requests_of("refresh").empty());
}

// An entry holding an empty string counts as no entry at all: no session, no access token, and no
// refresh attempted.
TEST_F(TokenProvider, AStoredEmptySecretCountsAsSignedOut) {
  ASSERT_TRUE(store_.save(state_->entry.service, state_->entry.account, ""));
  EXPECT_EQ(has_stored_session(*state_).value(), false);
  EXPECT_EQ(auth_has_session(*state_).value(), json(false));
  auto v = valid_access_token(*state_, clock_);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->has_value());
  auto r = refresh_access_token(*state_, clock_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(standin_->requests_of("refresh").empty());
}

// Sign-out must empty the cache, advance the generation, and delete the stored entry, after which
// the session check reads false.
TEST_F(TokenProvider, SignOutClearsTheCacheAndTheEntry) {
  seed_session("out@example.test");
  set_cached_access_token(*state_, "cached");
  const auto gen = token_generation(*state_);
  EXPECT_EQ(auth_has_session(*state_).value(), json(true));
  EXPECT_EQ(auth_sign_out(*state_).value(), json(nullptr));
  EXPECT_FALSE(cached_access_token(*state_).has_value());
  EXPECT_GT(token_generation(*state_), gen);
  EXPECT_FALSE(stored_refresh_token().has_value());
  EXPECT_EQ(auth_has_session(*state_).value(), json(false));
}

// The refresh lock is held here, so the refresh call has to wait. Clearing the session meanwhile
// moves the generation on. Once the lock is released, the waiter returns an empty success and
// sends no request.
TEST_F(TokenProvider, AWaitingRefreshReturnsWhatASignOutLeft) {
  seed_session("race@example.test");
  std::optional<zelqo::Result<std::optional<std::string>, AuthError>> got;
  std::thread waiter;
  {
    // busy releases the lock only at the end of this scope, after clear_session, so the waiter
    // wakes to the changed generation.
    auto busy = state_->refresh_lock.lock_blocking();  // someone else holds the refresh
    waiter = std::thread([&] { got.emplace(refresh_access_token(*state_, clock_)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(clear_session(*state_));  // the generation moves on while the waiter waits
  }
  waiter.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got);
  EXPECT_FALSE((*got)->has_value());
  EXPECT_TRUE(standin_->requests_of("refresh").empty());
}

// Uses a real Secret Service collection. Once the collection is locked, every command reports
// keychain rather than signed out, and no request goes out.
TEST_F(TokenProvider, ALockedStoreIsKeychainNotSignedOut) {
  // The process id in the collection name keeps test runs that happen at the same time apart.
  zelqo::test::KeyringCollection collection("zelqo-auth-locked-" + std::to_string(::getpid()));
  ASSERT_FALSE(collection.path().empty()) << collection.error();
  zelqo_desktop_lib::platform::secret_service::LibsecretStore locked_store(
      {collection.path(), std::chrono::milliseconds(5000)});
  auto client = zelqo_desktop_lib::net::service_client();
  ASSERT_TRUE(client);
  AuthState state(*client, locked_store, entry_for_test());
  ASSERT_TRUE(locked_store.save(state.entry.service, state.entry.account, "refresh-in-locked"));
  ASSERT_TRUE(collection.lock()) << collection.error();

  const json keychain = {{"code", "keychain"}};
  EXPECT_EQ(auth_has_session(state).error(), keychain);
  EXPECT_EQ(auth_access_token(state, clock_).error(), keychain);
  EXPECT_EQ(auth_refresh(state, clock_).error(), keychain);
  set_cached_access_token(state, "before");
  // The store is locked, so writing the new pair fails with Kind::Keychain.
  auto stored = store_tokens(state, TokenPair{"after", "new-refresh"});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, AuthError::Kind::Keychain);
  EXPECT_EQ(cached_access_token(state), "before");  // the write comes first
  EXPECT_EQ(auth_sign_out(state).error(), keychain);
  EXPECT_TRUE(standin_->requests_of("refresh").empty());

  // After unlocking, the original secret is still there, so none of the failed calls above,
  // including sign-out, removed or replaced it.
  ASSERT_TRUE(collection.unlock());
  auto back = locked_store.load(state.entry.service, state.entry.account);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value_or(""), "refresh-in-locked");
}

}  // namespace
