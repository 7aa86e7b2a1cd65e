// A fixture for the account tests: the stand-in service, the real Secret Service (with an entry
// of this process's own unless a test asks for the program's real one), a fake clock set to
// the real time, and an AuthState over the service client.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>

#include "auth/auth_state.h"
#include "auth/encoding.h"
#include "platform/linux/secret/libsecret_store.h"
#include "support/auth_fake_clock.h"
#include "support/standin_suite.h"

namespace zelqo::test {

class AuthFixture : public StandinSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StandinSuite::SetUp());
    standin_->clear_requests();
    standin_->configure({{"token_shape", "nested"}});
    clock_.set_unix_seconds(real_now());
    make_state(entry_for_test());
  }

  void TearDown() override {
    if (state_) (void)store_.remove(state_->entry.service, state_->entry.account);
  }

  static std::int64_t real_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  zelqo_desktop_lib::auth::CredentialEntry entry_for_test() const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return {"ai.hollarn.desktop.test." + std::string(info->name()) + "." + std::to_string(::getpid()),
            "refresh_token"};
  }

  void make_state(zelqo_desktop_lib::auth::CredentialEntry entry,
                  zelqo_desktop_lib::platform::SecretStore* store = nullptr) {
    auto client = zelqo_desktop_lib::net::service_client();
    ASSERT_TRUE(client) << client.error().message;
    state_ = std::make_unique<zelqo_desktop_lib::auth::AuthState>(*client, store ? *store : store_, std::move(entry));
    ASSERT_TRUE(store_.remove(state_->entry.service, state_->entry.account));
  }

  // Signs `email` in at the stand-in without the program and stores its refresh token as the
  // program would. Returns the access token issued.
  std::string seed_session(const std::string& email) {
    auto tokens = standin_->issue_tokens(email);
    EXPECT_TRUE(store_.save(state_->entry.service, state_->entry.account, tokens["refresh"].get<std::string>()));
    return tokens["access"];
  }

  std::optional<std::string> stored_refresh_token() {
    auto r = store_.load(state_->entry.service, state_->entry.account);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  // An unsigned token in the JWT shape with the given claims.
  static std::string token_with(const nlohmann::json& claims) {
    using zelqo_desktop_lib::auth::base64url_encode;
    return base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url_encode(claims.dump()) + ".c2ln";
  }

  // What the person's browser does with the provider's address: visits it at the stand-in
  // (with extra query text such as "&error=access_denied") and returns the program link the
  // service sends it back with.
  static std::string browser_visit(const std::string& url, const std::string& extra_query = "") {
    const std::string base = standin_->base_url();
    EXPECT_EQ(url.rfind(base, 0), 0u) << url;
    auto answer = standin_->call("GET", url.substr(base.size()) + extra_query);
    EXPECT_EQ(answer.status, 302) << answer.text;
    return answer.body.value("link", "");
  }

  // The query members of a link, as form data.
  static std::map<std::string, std::string> link_query(const std::string& link) {
    std::map<std::string, std::string> out;
    const auto q = link.find('?');
    if (q == std::string::npos) return out;
    for (auto& [k, v] : zelqo_desktop_lib::auth::form_urldecode(link.substr(q + 1))) out[k] = v;
    return out;
  }

  zelqo_desktop_lib::platform::secret_service::LibsecretStore store_;
  FakeClock clock_;
  std::unique_ptr<zelqo_desktop_lib::auth::AuthState> state_;
};

}  // namespace zelqo::test
