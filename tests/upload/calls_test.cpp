// The meetings API calls and the storage uploads against the stand-in service: headers, the
// one forced refresh after a 401, the failure classes of real answers, and storage outcomes.
#include <gtest/gtest.h>

#include "upload_fixture.h"

using namespace zelqo_desktop_lib::upload;
using nlohmann::json;
using zelqo::test::UploadFixture;
using zelqo::test::sha256_hex;

namespace {

using Calls = UploadFixture;

Json meeting_body(int chunks = 1) {
  Json b = Json::object();
  b["number_of_chunks"] = chunks;
  b["meeting_length"] = 60;
  b["source"] = "desktop";
  b["recorded_at"] = "2025-03-04T09:08:07Z";
  return b;
}

TEST_F(Calls, ServiceCallCarriesTokenClientHeaderAndJson) {
  auto created = api_call(*app_, *client_, clock_, "POST", "/meetings", meeting_body(2));
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE((*created)["meeting_id"].is_string());
  EXPECT_EQ(parse_upload_links(*created).size(), 2u);

  auto reqs = standin_->requests_of("meeting");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& h = reqs[0]["headers"];
  EXPECT_EQ(h["authorization"], "Bearer " + zelqo_desktop_lib::auth::cached_access_token(*auth_).value_or("?"));
  EXPECT_EQ(h["x-zelqo-client"], "linux/0.2.16");
  EXPECT_EQ(h["user-agent"], "ZelqoDesktop/0.2.16 (Linux)");
  EXPECT_EQ(h["content-type"], "application/json");
  EXPECT_EQ(reqs[0]["body"], meeting_body(2).dump());
  EXPECT_TRUE(standin_->requests_of("refresh").empty());
}

TEST_F(Calls, A401IsAnsweredByOneForcedRefresh) {
  const auto first_token = zelqo_desktop_lib::auth::cached_access_token(*auth_).value_or("");
  fault("meeting", 401, {{"error", {{"code", "token_expired"}}}});
  auto created = api_call(*app_, *client_, clock_, "POST", "/meetings", meeting_body());
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(standin_->requests_of("refresh").size(), 1u);
  auto reqs = standin_->requests_of("meeting");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer " + first_token);
  EXPECT_NE(reqs[1]["headers"]["authorization"], reqs[0]["headers"]["authorization"]);

  // Twice in a row: no third try, and the second 401 is a passing failure.
  standin_->clear_requests();
  fault("meeting", 401, nullptr, 2);
  auto refused = api_call(*app_, *client_, clock_, "POST", "/meetings", meeting_body());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), UploadError::retry("Zelqo answered 401"));
  EXPECT_EQ(standin_->requests_of("meeting").size(), 2u);
  EXPECT_EQ(standin_->requests_of("refresh").size(), 1u);
}

TEST_F(Calls, RefusedAnswersAndTheirClasses) {
  struct Case {
    json fault;  // on the "meeting" route
    UploadError expected;
  };
  const std::string long_message(400, 'm');
  const Case cases[] = {
      {{{"status", 429}, {"body", {{"error", {{"code", "feature_limit_reached"}, {"message", "Monthly limit reached"}}}}}},
       UploadError::fatal("Monthly limit reached")},
      {{{"status", 429}, {"body", "slow down"}}, UploadError::retry("Zelqo answered 429")},
      {{{"status", 429}, {"body", {{"error", {{"code", "rate_limited"}, {"message", "Wait a bit"}}}}}},
       UploadError::retry("Wait a bit")},
      {{{"status", 422}, {"body", {{"error", {{"message", 17}}}}}}, UploadError::fatal("The recording was refused")},
      {{{"status", 400}, {"body", {{"error", {{"message", long_message}}}}}}, UploadError::fatal(std::string(300, 'm'))},
      {{{"status", 403}, {"body", {{"message", "Not yours"}}}}, UploadError::fatal("Not yours")},
      {{{"status", 503}, {"body", ""}}, UploadError::retry("Zelqo answered 503")},
      // The HTTP layer sends once more when a kept-alive connection dies unanswered: drop both.
      {{{"drop", true}, {"count", 2}}, UploadError::retry("Could not reach Zelqo")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump().substr(0, 120));
    json f = c.fault;
    f["route"] = "meeting";
    standin_->fault(f);
    auto got = api_call(*app_, *client_, clock_, "POST", "/meetings", meeting_body());
    standin_->clear_faults();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.expected);
  }
  EXPECT_TRUE(my_meetings().empty());
}

TEST_F(Calls, WithStatusLeavesOtherAnswersToTheCallerAndSendsNoBodyForNull) {
  auto gone = api_call_with_status(*app_, *client_, clock_, "DELETE",
                                   "/meetings/00000000-0000-4000-8000-000000000000/attachments/x", Json(nullptr));
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(gone->status, 404);
  EXPECT_TRUE(gone->body.is_object());
  auto reqs = standin_->requests_of("delete");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "DELETE");
  EXPECT_EQ(reqs[0]["body_size"], 0);
  EXPECT_FALSE(reqs[0]["headers"].contains("content-type"));
  EXPECT_EQ(reqs[0]["headers"]["x-zelqo-client"], "linux/0.2.16");

  // The status rules still apply.
  fault("delete", 502);
  auto failed = api_call_with_status(*app_, *client_, clock_, "DELETE", "/meetings/m/attachments/x", Json(nullptr));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), UploadError::retry("Zelqo answered 502"));
}

TEST_F(Calls, NoUsableSignIn) {
  // Refused refresh: the person is signed out and the call says why.
  zelqo_desktop_lib::auth::set_cached_access_token(*auth_, std::nullopt);
  standin_->revoke_refresh_tokens(email_);
  auto expired = api_call(*app_, *client_, clock_, "POST", "/meetings", meeting_body());
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), UploadError::retry("Could not refresh the session: the session has expired"));

  // Now nothing is stored at all.
  auto signed_out = api_call(*app_, *client_, clock_, "POST", "/meetings", meeting_body());
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), UploadError::retry("Signed out; the recording will upload after you sign in"));
  EXPECT_TRUE(standin_->requests_of("meeting").empty());
}

// The worker's client waits long for a chunk's upload; its calls to the API give up as any
// other call to the service does, at the service's time limit (real time).
TEST_F(Calls, AnApiCallGivesUpAfterTheServiceTimeLimit) {
  using zelqo_desktop_lib::net::kServiceTimeout;
  // The answer is held far past the limit: a call that did not give up would get it and succeed.
  const std::chrono::milliseconds held = kServiceTimeout * 6;
  standin_->fault({{"route", "meeting"}, {"delay_ms", held.count()}});
  const auto start = std::chrono::steady_clock::now();
  auto created = api_call(*app_, *client_, clock_, "POST", "/meetings", meeting_body());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(created) << "the call waited for the held answer";
  EXPECT_EQ(created.error(), UploadError::retry("Could not reach Zelqo"));
  // Not before the limit (a timer may fire a little early on its own clock), nor after the answer.
  EXPECT_GE(took, kServiceTimeout - std::chrono::milliseconds(500));
  EXPECT_LT(took, held);
  EXPECT_EQ(client_->settings().timeout, std::chrono::seconds(600));
  standin_->release_faults();
}

TEST_F(Calls, StorageOutcomes) {
  auto created = api_call(*app_, *client_, clock_, "POST", "/meetings", meeting_body(1));
  ASSERT_TRUE(created) << created.error();
  const auto links = parse_upload_links(*created);
  ASSERT_EQ(links.size(), 1u);

  struct Case {
    json fault;  // on the "storage" route; null: the route itself answers
    std::optional<UploadError> expected;  // none: stored
  };
  const Case cases[] = {
      {{{"status", 400}, {"body", "Duplicate object"}}, std::nullopt},
      {{{"status", 412}, {"body", {{"error", {{"message", "the object already exists"}}}}}}, std::nullopt},
      {{{"status", 409}, {"body", ""}}, std::nullopt},
      {{{"status", 400}, {"body", "duplicate (lower case)"}}, UploadError::retry("Storage refused the file (400)")},
      {{{"status", 403}, {"body", ""}}, UploadError::retry("Storage refused the file (403)")},
      {{{"status", 429}, {"body", ""}}, UploadError::retry("Storage answered 429")},
      {{{"status", 500}, {"body", ""}}, UploadError::retry("Storage answered 500")},
      {{{"status", 599}, {"body", "busy"}}, UploadError::retry("Storage answered 599")},
      {{{"drop", true}, {"count", 2}}, UploadError::retry("Could not reach storage")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    json f = c.fault;
    f["route"] = "storage";
    standin_->fault(f);
    auto put = put_to_storage(*client_, links[0].upload_url, "audio/mp4", "bytes");
    standin_->clear_faults();
    if (c.expected) {
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error(), *c.expected);
    } else {
      EXPECT_TRUE(put) << put.error();
    }
  }
  for (const char* bad : {"not a url", "http://127.0.0.1:1/storage/x", ""}) {
    auto put = put_to_storage(*client_, bad, "audio/mp4", "bytes");
    ASSERT_FALSE(put) << bad;
    EXPECT_EQ(put.error(), UploadError::retry("Could not reach storage"));
  }

  // A real upload, streamed from a file: stored byte for byte, with neither token nor client header.
  const std::string bytes = blob(70000, 7);
  zelqo::test::write_file(dir_ / "chunk.m4a", bytes);
  standin_->clear_requests();
  auto put = put_file_to_storage(*client_, links[0].upload_url, "audio/mp4", dir_ / "chunk.m4a");
  ASSERT_TRUE(put) << put.error();
  auto reqs = standin_->requests_of("storage");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "PUT");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "audio/mp4");
  EXPECT_EQ(reqs[0]["headers"]["user-agent"], "ZelqoDesktop/0.2.16 (Linux)");
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization"));
  EXPECT_FALSE(reqs[0]["headers"].contains("x-zelqo-client"));
  auto meetings = my_meetings();
  ASSERT_EQ(meetings.size(), 1u);
  EXPECT_EQ(meetings[0]["chunks"][0]["sha256"], sha256_hex(bytes));
  EXPECT_EQ(meetings[0]["chunks"][0]["size"], bytes.size());
}

}  // namespace
