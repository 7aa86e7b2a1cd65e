// Five recordings queued at once while the stand-in fails a random third of its calls (5xx,
// 429, dropped connections) and answers some late: every recording ends on the service exactly
// once, each chunk stored once and byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "upload_fixture.h"

using namespace zelqo_desktop_lib::upload;
using nlohmann::json;
using zelqo::test::UploadFixture;
using zelqo::test::sha256_hex;
namespace note = zelqo_desktop_lib::note;

namespace {

// Real time for tokens and the recording clock, but the retry waits pass at once.
class FastClock final : public zelqo::Clock {
 public:
  double steady_seconds() override { return zelqo::system_clock().steady_seconds() + waited_.load(); }
  std::int64_t unix_millis() override { return zelqo::system_clock().unix_millis(); }
  void sleep_for(std::chrono::duration<double> d) override { waited_.store(waited_.load() + d.count()); }
  double waited() const { return waited_.load(); }

 private:
  std::atomic<double> waited_{0};
};

using Reliability = UploadFixture;

TEST_F(Reliability, FiveRecordingsThroughARandomThirdOfFailures) {
  FastClock fast;
  start_worker(&fast);

  std::vector<Recording> recordings;
  for (int i = 0; i < 5; ++i)
    recordings.push_back(make_recording(3 + i % 2, {}, i % 2 == 0 ? std::vector<std::pair<std::string, std::string>>{
                                                                        {"slides.pdf", "application/pdf"}}
                                                                  : std::vector<std::pair<std::string, std::string>>{}));

  // Some slow answers first, then a random third of all calls fails.
  standin_->fault(json::array({{{"route", "meeting"}, {"delay_ms", 150}, {"count", 2}},
                               {{"route", "storage"}, {"delay_ms", 120}, {"count", 4}},
                               {{"route", "completion"}, {"delay_ms", 100}, {"count", 2}},
                               {{"route", "attachment"}, {"delay_ms", 100}, {"count", 1}}}));
  auto random = standin_->call("POST", "/__standin/faults/random",
                               {{"seed", 20261215}, {"probability", 1.0 / 3}, {"statuses", {500, 502, 503, 429}},
                                {"drop_share", 0.25}});
  ASSERT_EQ(random.status, 200) << random.text;

  for (const auto& r : recordings) queue_upload(*app_, r.id);

  // A job that used up its six tries waits for the person; here the person uploads it again
  // (the worker takes "failed" records), as often as needed.
  std::map<std::string, std::string> meeting_of;
  std::map<std::string, std::size_t> ends;
  int requeued = 0;
  for (int round = 0; round < 30 && meeting_of.size() < recordings.size(); ++round) {
    for (const auto& r : recordings) {
      if (meeting_of.count(r.id)) continue;
      auto end = wait_end(r.id, ends[r.id] + 1, std::chrono::seconds(120));
      ASSERT_TRUE(end) << "no end for " << r.id;
      ++ends[r.id];
      if (end->name == "upload://done") {
        meeting_of[r.id] = end->payload["meetingId"].get<std::string>();
      } else {
        ASSERT_TRUE(end->payload["message"].get<std::string>().rfind("The recording's files", 0) != 0)
            << end->payload.dump();
        ++requeued;
        queue_upload(*app_, r.id);
      }
    }
  }
  ASSERT_EQ(meeting_of.size(), recordings.size()) << "re-queued " << requeued;

  auto faults = standin_->call("GET", "/__standin/faults");
  EXPECT_GE(faults.body["random"]["failures"].get<int>(), 5) << faults.text;
  standin_->clear_faults();

  auto meetings = my_meetings();
  ASSERT_EQ(meetings.size(), recordings.size());
  std::map<std::string, json> by_id;
  for (const auto& m : meetings) by_id[m["id"].get<std::string>()] = m;
  std::set<std::string> distinct;
  for (const auto& r : recordings) {
    SCOPED_TRACE(r.id);
    EXPECT_FALSE(folder_exists(r.id));
    const auto& mid = meeting_of[r.id];
    distinct.insert(mid);
    ASSERT_TRUE(by_id.count(mid));
    const json& m = by_id[mid];
    EXPECT_EQ(m["upload_status"], "completed");
    ASSERT_EQ(m["chunks"].size(), r.chunks.size());
    for (std::size_t i = 0; i < r.chunks.size(); ++i) {
      EXPECT_TRUE(m["chunks"][i]["stored"].get<bool>()) << i;
      EXPECT_EQ(m["chunks"][i]["puts"], 1) << i;
      EXPECT_EQ(m["chunks"][i]["sha256"], sha256_hex(r.chunks[i])) << i;
    }
    // An attachment whose confirmation was refused is deleted and made anew; when that delete
    // itself failed, the unconfirmed one stays behind on the service, unused.
    std::size_t confirmed = 0;
    for (const auto& a : m["attachments"]) {
      if (a["deleted"].get<bool>() || !a["confirmed"].get<bool>()) continue;
      EXPECT_EQ(a["object"]["sha256"], sha256_hex(r.attachments.at(0)));
      EXPECT_EQ(a["object"]["puts"], 1);
      ++confirmed;
    }
    EXPECT_EQ(confirmed, r.attachments.size());
  }
  EXPECT_EQ(distinct.size(), recordings.size());
  EXPECT_GT(fast.waited(), 0.0);
}

}  // namespace
