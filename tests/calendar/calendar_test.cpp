// The calendar look-up against the stand-in service, with tokens in the real Secret Service.
#include <gtest/gtest.h>

#include "../auth/auth_fixture.h"
#include "note/calendar.h"

using namespace zelqo_desktop_lib;
using nlohmann::json;

namespace {

const json kEvents = json::array({
    {{"id", "ev1"}, {"title", "Weekly sync"}, {"start", "2026-12-15T09:00:00Z"}, {"attendees", json::array({"a", "b"})}},
    {{"id", "ev2"}, {"title", "1:1"}, {"start", "2026-12-15T10:00:00Z"}, {"meetingUrl", nullptr}},
});

class Calendar : public zelqo::test::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    if (HasFatalFailure()) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    email_ = std::string(info->name()) + "@example.test";
    seed_session(email_);
    standin_->set_calendar(email_, kEvents);
  }
  // Runs the look-up with the fixture's shared state and clock; the default window is one UTC day.
  zelqo::Result<nlohmann::ordered_json, json> events(const std::string& min = "2026-12-15T00:00:00Z",
                                   const std::string& max = "2026-12-16T00:00:00Z") {
    return note::calendar_events(*state_, clock_, min, max);
  }
  std::string email_;
};

// The window strings are forwarded unchanged, lowercase 'z', space separator and fractional
// seconds included, next to provider=all. The request carries the client header and the cached
// bearer token, no user-agent and an empty body.
TEST_F(Calendar, AnswersTheServicesEventsAsTheyCame) {
  auto r = events("2026-12-15T00:00:00+01:00", "2026-12-16 00:00:00.5z");
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(json(*r), kEvents);
  auto reqs = standin_->requests_of("calendar");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["path"], "/integrations/calendar/events");
  EXPECT_EQ(reqs[0]["query"], json({{"provider", "all"}, {"time_min", "2026-12-15T00:00:00+01:00"},
                                    {"time_max", "2026-12-16 00:00:00.5z"}}));
  EXPECT_EQ(reqs[0]["headers"]["x-zelqo-client"], "linux/0.2.16");
  // value_or("?") makes an empty cache fail the comparison instead of throwing.
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer " + cached_access_token(*state_).value_or("?"));
  EXPECT_FALSE(reqs[0]["headers"].contains("user-agent"));
  EXPECT_EQ(reqs[0]["body"], "");
}

// The fault replaces the reply with raw text; the result is ordered_json, so its dump must match
// the service's key order byte for byte, which sorted plain json would not.
TEST_F(Calendar, TheEventsKeepTheServicesKeyOrder) {
  const std::string events_text =
      R"([{"title":"Weekly sync","id":"ev1","start":"2026-12-15T09:00:00Z","attendees":[{"name":"B","email":"b@x"}]},)"
      R"({"zone":"UTC","id":"ev2"}])";
  standin_->fault({{"route", "calendar"}, {"status", 200}, {"body", R"({"events":)" + events_text + "}"}});
  auto r = events();
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(r->dump(), events_text);
}

// An end before the start is still sent as given.
TEST_F(Calendar, TheOrderOfTheWindowIsNotChecked) {
  auto r = events("2026-12-16T00:00:00Z", "2026-12-15T00:00:00Z");
  ASSERT_TRUE(r) << r.error().dump();
  auto reqs = standin_->requests_of("calendar");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["query"]["time_min"], "2026-12-16T00:00:00Z");
  EXPECT_EQ(reqs[0]["query"]["time_max"], "2026-12-15T00:00:00Z");
}

// Each bad value is tried as start and as end. Every one yields api 400 "Invalid time range". The
// list includes 2026-02-29, which is not a leap day, and an offset of +24:00.
TEST_F(Calendar, DateTimesThatAreNotRfc3339AreRefusedWithoutARequest) {
  const char* bad[] = {"2026-12-15T00:00:00",  "2026-12-15",           "2026-12-15T00:00Z",   "2026-13-01T00:00:00Z",
                       "2026-02-29T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T00:00:00+0100",
                       "2026-12-15T00:00:00.Z", "2026-12-15X00:00:00Z", "2026-12-15T00:00:00Z ", "",
                       "2026-12-15T00:00:00+24:00", "+2026-12-15T00:00:00Z"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    const json expected = {{"code", "api"}, {"status", 400}, {"message", "Invalid time range"}};
    EXPECT_EQ(events(b, "2026-12-16T00:00:00Z").error(), expected);
    EXPECT_EQ(events("2026-12-16T00:00:00Z", b).error(), expected);
  }
  // Checked after the loop: no refused value caused any request.
  EXPECT_TRUE(standin_->requests().empty());
  // Accepted forms include a leap second on a real leap day, lowercase 't', a space separator and
  // nine fractional digits.
  for (const char* good : {"2024-02-29T23:59:60Z", "2026-12-15t10:00:00-05:30", "2026-12-15 10:00:00.123456789+00:00"})
    EXPECT_TRUE(note::is_rfc3339_date_time(good)) << good;
}

// A single 401 on a cached token causes one refresh and one retry, whose answer is returned. With
// two 401s queued, the retry also fails, and its error.message comes back as an api error.
TEST_F(Calendar, A401IsRenewedOnceThenAnswered) {
  // Fills the token cache first so the 401 path has a cached token to renew.
  ASSERT_TRUE(events());  // a token in the cache
  standin_->clear_requests();
  standin_->fault({{"route", "calendar"}, {"status", 401}, {"body", {{"error", {{"message", "expired"}}}}}, {"count", 1}});
  auto r = events();
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(json(*r), kEvents);
  EXPECT_EQ(standin_->requests_of("refresh").size(), 1u);
  EXPECT_EQ(standin_->requests_of("calendar").size(), 2u);

  standin_->fault({{"route", "calendar"}, {"status", 401}, {"body", {{"error", {{"message", "still no"}}}}}, {"count", 2}});
  auto twice = events();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), json({{"code", "api"}, {"status", 401}, {"message", "still no"}}));
}

// A 200 with an empty, HTML or events-less body, and a 204 whatever its body, all read as an empty
// list.
TEST_F(Calendar, SuccessWithoutEventsIsAnEmptyList) {
  const json faults[] = {
      {{"route", "calendar"}, {"status", 200}, {"body", ""}},
      {{"route", "calendar"}, {"status", 200}, {"body", "<html>"}, {"content_type", "text/html"}},
      {{"route", "calendar"}, {"status", 200}, {"body", {{"items", json::array()}}}},
      {{"route", "calendar"}, {"status", 204}, {"body", json::array({1})}},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.dump());
    standin_->fault(f);
    auto r = events();
    ASSERT_TRUE(r) << r.error().dump();
    EXPECT_EQ(json(*r), json::array());
  }
}

// A string error.message wins. When the error object has no message, a string top-level message is
// used. Any other shape, or a non-string error.message, gives "Calendar unavailable". A
// 400-character message is cut to 300.
TEST_F(Calendar, RefusalsCarryTheServicesMessage) {
  struct Case {
    int status;
    json body;
    std::string message;
  };
  const Case cases[] = {
      {400, {{"error", {{"message", "x"}}}}, "x"},
      {403, {{"message", "y"}}, "y"},
      {422, {{"error", {{"message", 5}}}, {"message", "y"}}, "Calendar unavailable"},
      {409, {{"error", {{"code", "c"}}}, {"message", "y"}}, "y"},
      {500, "<html><body>Internal error</body></html>", "Calendar unavailable"},
      {502, {{"message", nullptr}}, "Calendar unavailable"},
      {429, {{"error", {{"message", std::string(400, 'm')}}}}, std::string(300, 'm')},
      {503, json::array({"message"}), "Calendar unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    json fault = {{"route", "calendar"}, {"status", c.status}, {"body", c.body}};
    // String bodies are served as HTML so the client cannot read them as JSON.
    if (c.body.is_string()) fault["content_type"] = "text/html";
    standin_->fault(fault);
    auto r = events();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), json({{"code", "api"}, {"status", c.status}, {"message", c.message}}));
  }
}

TEST_F(Calendar, SignedOutAndUnreachable) {
  // The drop fault covers up to five requests; an unreachable service maps to the network error.
  standin_->fault({{"route", "calendar"}, {"drop", true}, {"count", 5}});
  EXPECT_EQ(events().error(), json({{"code", "network"}, {"message", "could not reach Zelqo"}}));
  standin_->clear_faults();

  // After sign-out the look-up answers signed_out without sending any request.
  ASSERT_TRUE(auth::auth_sign_out(*state_));
  standin_->clear_requests();
  EXPECT_EQ(events().error(), json({{"code", "signed_out"}, {"message", "signed out"}}));
  EXPECT_TRUE(standin_->requests().empty());
}

// A forged token with a far-off exp is cached and the refresh tokens are revoked, so the service
// rejects both the token and the renewal.
TEST_F(Calendar, ARejectedRenewalIsNetworkThenSignedOut) {
  set_cached_access_token(*state_, token_with({{"exp", clock_.unix_seconds() + 3600}, {"sub", "forged"}}));
  standin_->revoke_refresh_tokens(email_);
  // The service refuses the cached token, then the renewal.
  EXPECT_EQ(events().error(), json({{"code", "network"}, {"message", "could not reach Zelqo"}}));
  // The rejected renewal removes the stored refresh token, which is why the next call reports
  // signed_out rather than network.
  EXPECT_FALSE(stored_refresh_token().has_value());
  EXPECT_EQ(events().error(), json({{"code", "signed_out"}, {"message", "signed out"}}));
}

// The Api text is generic; the JSON carries the service's message and status, keys in sorted
// order.
TEST(CalendarError, Texts) {
  using K = note::CalendarError::Kind;
  EXPECT_EQ(note::calendar_error_message({K::Network, 0, {}}), "could not reach Zelqo");
  EXPECT_EQ(note::calendar_error_message({K::SignedOut, 0, {}}), "signed out");
  EXPECT_EQ(note::calendar_error_message({K::Api, 500, "x"}), "the server refused the request");
  EXPECT_EQ(note::calendar_error_json({K::Api, 500, "x"}).dump(), R"({"code":"api","message":"x","status":500})");
}

}  // namespace
