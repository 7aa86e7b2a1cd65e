// The browser sign-in end to end: the command opens the provider's address, the "browser"
// visits it at the stand-in, and the link the service sends back goes through the deep-link
// handler to the waiting command.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../auth/auth_fixture.h"
#include "auth/sign_in.h"
#include "deeplink/deeplink.h"

using namespace zelqo_desktop_lib;
using nlohmann::json;

namespace {

class SignInLink : public zelqo::test::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    host_ = std::make_unique<deeplink::DeepLinkHost>(deeplink::DeepLinkHost{
        *state_, [](const std::string&, const std::string&, const nlohmann::ordered_json&) -> zelqo::Status<> {
          return zelqo::ok_unit();
        },
        [this] { ++shown_; }});
  }

  // Runs auth_oauth_start on a task thread; the opener hands the provider's address back here.
  std::future<auth::CommandResult> start(const std::string& provider) {
    auto task = std::make_shared<std::packaged_task<auth::CommandResult()>>([this, provider] {
      return auth::auth_oauth_start(*state_, clock_, [this](const std::string& url) -> zelqo::Status<> {
        std::lock_guard lock(mu_);
        urls_.push_back(url);
        cv_.notify_all();
        return zelqo::ok_unit();
      }, provider);
    });
    auto f = task->get_future();
    threads_.emplace_back([task] { (*task)(); });
    return f;
  }
  std::string next_url(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return urls_.size() >= n; });
    return urls_.size() >= n ? urls_[n - 1] : std::string();
  }
  // The main thread's part: the link arrives as a later launch's event.
  void deliver(const std::string& link) { deeplink::handle_deep_link_event(*host_, json::array({link})); }

  void TearDown() override {
    // Ends whatever still waits, so no task outlives the fixture.
    (void)auth::auth_oauth_cancel(*state_);
    for (auto& t : threads_) t.join();
    AuthFixture::TearDown();
  }

  std::unique_ptr<deeplink::DeepLinkHost> host_;
  std::vector<std::thread> threads_;
  int shown_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> urls_;
};

TEST_F(SignInLink, TheServicesLinkCompletesTheWaitingSignIn) {
  auto done = start("google");
  const std::string link = browser_visit(next_url(1), "&email=linked%2Buser@example.test");
  ASSERT_EQ(link.rfind("hollarn://oauth/callback?", 0), 0u) << link;
  deliver(link);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ((*r)["user"]["email"], "linked+user@example.test");
  EXPECT_EQ(shown_, 1);
  EXPECT_TRUE(stored_refresh_token().has_value());

  // A replay of the same link finds nobody waiting and starts nothing.
  deliver(link);
  EXPECT_EQ(shown_, 2);
  EXPECT_EQ(standin_->requests_of("exchange").size(), 1u);
}

TEST_F(SignInLink, AStaleLinkCannotEndANewerSignIn) {
  auto first = start("google");
  const std::string first_link = browser_visit(next_url(1));
  auto second = start("apple");
  const std::string second_url = next_url(2);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(first.get().error(), json({{"code", "cancelled"}}));

  deliver(first_link);  // the first sign-in's link, arriving late
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  deliver(browser_visit(second_url, "&error=access_denied"));
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get().error(), json({{"code", "denied"}}));
  EXPECT_TRUE(standin_->requests_of("exchange").empty());
  EXPECT_FALSE(stored_refresh_token().has_value());
}

}  // namespace
