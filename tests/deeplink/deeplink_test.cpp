// Deep links: which links are recognised, the sign-in callback's hand-over to the waiting
// sign-in, the integrations event, and the event payload of a later launch.
#include <gtest/gtest.h>

#include <filesystem>

#include "auth/sign_in.h"
#include "deeplink/deeplink.h"
#include "framework_core/log.h"
#include "platform/linux/secret/libsecret_store.h"
#include "support/temp_dir.h"

using namespace zelqo_desktop_lib;
using namespace zelqo_desktop_lib::deeplink;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kState = "AAAAAAAAAAAAAAAAAAAAAB";  // 22 characters, as a sign-in makes them

class DeepLinks : public ::testing::Test {
 protected:
  // Logging goes to a fresh temporary folder so warnings() can read back what the handlers wrote.
  // The emit callback records each call before returning the configured failure, so even a failed
  // emit appears in emitted_. shown_ counts window-show requests.
  void SetUp() override {
    zelqo::log::init({logs_.path()});
    auto client = net::HttpClient::create(net::base_settings());
    ASSERT_TRUE(client);
    auth_ = std::make_unique<auth::AuthState>(*client, store_);
    host_ = std::make_unique<DeepLinkHost>(DeepLinkHost{
        *auth_,
        [this](const std::string& event, const std::string& target, const ordered_json& payload) -> zelqo::Status<> {
          emitted_.push_back({event, target, payload.dump()});
          if (!emit_failure_.empty()) return zelqo::err(emit_failure_);
          return zelqo::ok_unit();
        },
        [this] { ++shown_; }});
  }
  void TearDown() override { zelqo::log::shutdown(); }

  // Registers a waiting sign-in with the given state; returns its receiving side.
  std::unique_ptr<auth::SignInChannel::Receiver> wait_with_state(const std::string& state) {
    auto [sender, receiver] = auth::SignInChannel::make();
    std::lock_guard lock(auth_->pending_mu);
    auth_->pending = auth::PendingSignIn{state, std::move(sender)};
    return std::make_unique<auth::SignInChannel::Receiver>(std::move(receiver));
  }

  // What the waiting sign-in received, if anything.
  static std::optional<auth::SignInResult> received(auth::SignInChannel::Receiver& r) {
    bool closed = false;
    return r.wait_for(std::chrono::milliseconds(0), closed);
  }

  bool pending() {
    std::lock_guard lock(auth_->pending_mu);
    return auth_->pending.has_value();
  }

  // An ASSERT failure here returns only from this helper, so the calling test carries on without
  // the link handled.
  void handle(const std::string& link) {
    auto url = parse_link(link);
    ASSERT_TRUE(url.has_value()) << link;
    handle_deep_link(*host_, *url);
  }

  // The logger is stopped before the folder is read and restarted on the same folder after, so
  // later lines keep landing in the files read next time.
  std::string log_text() {
    zelqo::log::shutdown();
    std::string all;
    for (const auto& f : std::filesystem::directory_iterator(logs_.path())) all += zelqo::test::read_file(f.path());
    zelqo::log::init({logs_.path()});
    return all;
  }
  // Counts every occurrence of the exact '[target][WARN] text' prefix across all log files so far,
  // resuming the search one character past each hit.
  std::size_t warnings(const std::string& target, const std::string& text) {
    const std::string needle = "[" + target + "][WARN] " + text;
    const std::string all = log_text();
    std::size_t n = 0;
    for (auto pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) ++n;
    return n;
  }

  struct Emitted {
    std::string event, target, payload;
  };

  zelqo::test::TempDir logs_;
  platform::secret_service::LibsecretStore store_;  // never reached by these links
  std::unique_ptr<auth::AuthState> auth_;
  std::unique_ptr<DeepLinkHost> host_;
  std::vector<Emitted> emitted_;
  std::string emit_failure_;
  int shown_ = 0;
};

TEST_F(DeepLinks, AMatchingSignInLinkHandsOverItsCodeOnce) {
  auto waiting = wait_with_state(kState);
  // %2F decodes to '/' and '+' to a space, so abc%2Fdef+g arrives as abc/def g. The hand-over
  // clears the pending sign-in, so the repeated link finds nobody waiting: it still shows the
  // window and logs once, and sign-in links emit no event.
  handle(std::string("hollarn://oauth/callback?state=") + kState + "&code=abc%2Fdef+g");
  auto got = received(*waiting);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got);
  EXPECT_EQ(got->value(), "abc/def g");
  EXPECT_FALSE(pending());
  EXPECT_EQ(shown_, 1);

  handle(std::string("hollarn://oauth/callback?state=") + kState + "&code=abc");
  EXPECT_EQ(shown_, 2);
  EXPECT_EQ(warnings("zelqo_desktop_lib::auth", "ignored a sign-in link no sign-in is waiting for"), 1u);
  EXPECT_TRUE(emitted_.empty());
}

struct DenyCase {
  const char* name;
  std::string query;  // after the state
  bool denied;
};

class SignInCallback : public DeepLinks, public ::testing::WithParamInterface<DenyCase> {};

TEST_P(SignInCallback, DeniesLinksWithoutAUsableCode) {
  auto waiting = wait_with_state(kState);
  handle(std::string("hollarn://oauth/callback?state=") + kState + GetParam().query);
  auto got = received(*waiting);
  ASSERT_TRUE(got.has_value()) << "a matching link always ends the sign-in";
  if (GetParam().denied) {
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().kind, auth::AuthError::Kind::Denied);
  } else {
    ASSERT_TRUE(*got);
  }
  EXPECT_FALSE(pending());
  EXPECT_EQ(shown_, 1);
}

// The decoded code may be at most 512 bytes: 510 'c' plus the two-byte é makes 512 and passes,
// while 511 plus é makes 513 and is denied. Any error member denies even beside a code, and an
// empty or absent code denies. With repeated names the last code counts, so &code=&code=x hands
// over x.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignInCallback,
    ::testing::Values(DenyCase{"error_with_code", "&code=abc&error=access_denied", true},
                      DenyCase{"error_without_code", "&error=", true},
                      DenyCase{"no_code", "", true},
                      DenyCase{"empty_code", "&code=", true},
                      DenyCase{"code_512_bytes", "&code=" + std::string(512, 'c'), false},
                      DenyCase{"code_513_bytes", "&code=" + std::string(513, 'c'), true},
                      DenyCase{"code_512_bytes_multibyte", "&code=" + std::string(510, 'c') + "%C3%A9", false},
                      DenyCase{"code_513_bytes_multibyte", "&code=" + std::string(511, 'c') + "%C3%A9", true},
                      DenyCase{"last_code_counts", "&code=&code=x", false},
                      // Brackets as a browser hands them over, outside strict RFC 3986.
                      DenyCase{"bracketed_description",
                               "&error=access_denied&error_description=cancelled%20[by%20user]", true},
                      DenyCase{"code_with_bar", "&code=a|b", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The code comes before the state here, so member order in the query does not matter.
TEST_F(DeepLinks, A512ByteCodeArrivesWhole) {
  auto waiting = wait_with_state(kState);
  const std::string code(512, 'z');
  handle(std::string("hollarn://oauth/callback?code=") + code + "&state=" + kState);
  auto got = received(*waiting);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(got->value(), code);
}

TEST_F(DeepLinks, AStateThatDiffersIsIgnoredAndTheSignInKeepsWaiting) {
  auto waiting = wait_with_state(kState);
  std::string other = kState;
  other.back() = 'C';
  // The four near misses are the last character changed, one character short, one extra, and
  // empty. Even the empty state gets the no-sign-in-waiting warning, not the missing-state one,
  // and the pending sign-in stays in place throughout.
  for (const std::string& st : {other, std::string(kState).substr(0, 21), std::string(kState) + "B", std::string()}) {
    handle("hollarn://oauth/callback?state=" + st + "&code=abc");
    EXPECT_FALSE(received(*waiting).has_value()) << st;
    EXPECT_TRUE(pending());
  }
  EXPECT_EQ(shown_, 4);
  EXPECT_EQ(warnings("zelqo_desktop_lib::auth", "ignored a sign-in link no sign-in is waiting for"), 4u);
}

TEST_F(DeepLinks, ASignInLinkWithoutStateIsIgnored) {
  auto waiting = wait_with_state(kState);
  handle("hollarn://oauth/callback?code=abc");
  EXPECT_FALSE(received(*waiting).has_value());
  EXPECT_TRUE(pending());
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(warnings("zelqo_desktop_lib::auth", "ignored a sign-in link without a state"), 1u);
}

TEST_F(DeepLinks, TheLastStateOfARepeatedNameCounts) {
  auto waiting = wait_with_state(kState);
  // The first state is wrong and the last is right, and the link is accepted, so only the last
  // occurrence is compared.
  handle(std::string("hollarn://oauth/callback?state=wrong&code=abc&state=") + kState);
  auto got = received(*waiting);
  ASSERT_TRUE(got && *got);
}

TEST_F(DeepLinks, ASignInLinkWhileNobodyWaitsOnlyShowsTheWindow) {
  handle(std::string("hollarn://oauth/callback?state=") + kState + "&code=abc");
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(warnings("zelqo_desktop_lib::auth", "ignored a sign-in link no sign-in is waiting for"), 1u);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct IntegrationsCase {
  const char* name;
  std::string query;
  std::string payload;
};

class IntegrationsCallback : public DeepLinks, public ::testing::WithParamInterface<IntegrationsCase> {};

TEST_P(IntegrationsCallback, EmitsTheCheckedMembersToTheMainWindow) {
  handle("hollarn://integrations/callback" + GetParam().query);
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0].event, "deeplink://integrations-callback");
  EXPECT_EQ(emitted_[0].target, "main");
  EXPECT_EQ(emitted_[0].payload, GetParam().payload);
  EXPECT_EQ(shown_, 1);
}

// Traced payloads: Slack and B-2 are refused while slack_2 passes, a 41-character toolkit is
// refused, and an invalid later toolkit leaves the earlier valid one. The error loses control
// characters, so %0Afailed gives failed. It is cut to 200 characters, not bytes: 201 é become 200
// é, 400 bytes. The toolkit precedes the error whatever the query order.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntegrationsCallback,
    ::testing::Values(
        IntegrationsCase{"upper_case_toolkit", "?toolkit=Slack", "{}"},
        IntegrationsCase{"no_query", "", "{}"},
        IntegrationsCase{"toolkit_and_error_order", "?error=%0Afailed&toolkit=slack_2",
                         R"({"toolkit":"slack_2","error":"failed"})"},
        IntegrationsCase{"later_valid_toolkit_wins", "?toolkit=a&toolkit=b", R"({"toolkit":"b"})"},
        IntegrationsCase{"invalid_later_toolkit_skipped", "?toolkit=a&toolkit=B-2", R"({"toolkit":"a"})"},
        IntegrationsCase{"toolkit_40", "?toolkit=" + std::string(40, 't'), R"({"toolkit":")" + std::string(40, 't') + "\"}"},
        IntegrationsCase{"toolkit_41", "?toolkit=" + std::string(41, 't'), "{}"},
        IntegrationsCase{"empty_toolkit", "?toolkit=", "{}"},
        IntegrationsCase{"later_error_wins", "?error=one&error=two+words", R"({"error":"two words"})"},
        IntegrationsCase{"control_characters_removed", "?error=a%00b%1Fc%7Fd%C2%80e%C2%9Ff%09",
                         R"({"error":"abcdef"})"},
        IntegrationsCase{"empty_error_kept", "?error=", R"({"error":""})"},
        IntegrationsCase{"error_300_cut_to_200", "?error=" + std::string(300, 'e'),
                         R"({"error":")" + std::string(200, 'e') + "\"}"},
        IntegrationsCase{"cut_counts_characters", "?error=" + repeat("%C3%A9", 201),
                         R"({"error":")" + repeat("\xC3\xA9", 200) + "\"}"},
        IntegrationsCase{"other_members_ignored", "?state=x&code=y", "{}"},
        IntegrationsCase{"bar_and_space_as_a_browser_passes_them", "?toolkit=slack&error=denied|by user",
                         R"({"toolkit":"slack","error":"denied|by user"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The failure is logged under the deeplink target with the emit's error text, and the window is
// still shown.
TEST_F(DeepLinks, AnIntegrationsLinkThatCannotBeEmittedIsLogged) {
  emit_failure_ = "the window is gone";
  handle("hollarn://integrations/callback?toolkit=slack");
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(warnings("zelqo_desktop_lib::deeplink",
                     "could not pass an integrations link to the page: the window is gone"),
            1u);
}

TEST_F(DeepLinks, UnrecognisedLinksOnlyLog) {
  auto waiting = wait_with_state(kState);
  // Each link differs from a recognised one in one way: path, trailing slash, host, scheme, a
  // single slash, no authority, an upper case host, an upper case path segment. None shows the
  // window or reaches the waiting sign-in, and each logs exactly one warning.
  const std::string links[] = {
      std::string("hollarn://oauth/other?state=") + kState + "&code=abc",
      std::string("hollarn://oauth/callback/?state=") + kState + "&code=abc",
      "hollarn://calendar/callback?toolkit=slack",
      std::string("https://oauth/callback?state=") + kState + "&code=abc",
      std::string("hollarn:/callback?state=") + kState,
      "hollarn:oauth/callback",
      std::string("hollarn://OAUTH/callback?state=") + kState + "&code=abc",
      "hollarn://integrations/Callback?toolkit=slack",
  };
  for (const auto& l : links) handle(l);
  EXPECT_EQ(shown_, 0);
  EXPECT_TRUE(emitted_.empty());
  EXPECT_TRUE(pending());
  EXPECT_FALSE(received(*waiting).has_value());
  EXPECT_EQ(warnings("zelqo_desktop_lib::deeplink", "ignored an unrecognised hollarn link"), std::size(links));
}

TEST_F(DeepLinks, TheSchemeIsComparedInItsNormalisedCase) {
  auto waiting = wait_with_state(kState);
  // Unlike host and path, an upper case scheme is accepted, and the code reaches the waiting
  // sign-in.
  handle(std::string("HOLLARN://oauth/callback?state=") + kState + "&code=abc");
  auto got = received(*waiting);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(got->value(), "abc");
}

TEST_F(DeepLinks, ALaterLaunchsPayloadIsAnArrayOfLinks) {
  // Each payload is ignored whole and without a warning. The array with a bad second entry also
  // drops its valid first link.
  const json ignored[] = {
      json::object({{"url", "hollarn://integrations/callback"}}),
      "hollarn://integrations/callback",
      json::array({"hollarn://integrations/callback?toolkit=a", 5}),
      json::array({"hollarn://integrations/callback?toolkit=a", "not a url"}),
      nullptr,
  };
  for (const auto& p : ignored) handle_deep_link_event(*host_, p);
  EXPECT_TRUE(emitted_.empty());
  EXPECT_EQ(shown_, 0);
  EXPECT_EQ(log_text().find("WARN"), std::string::npos);  // ignored without a message

  // The listener handles a valid array's links in order, giving one emit and one window show per
  // link.
  auto listener = deep_link_listener(*host_);
  listener(json::array({"hollarn://integrations/callback?toolkit=first", "hollarn://integrations/callback?toolkit=second"}));
  ASSERT_EQ(emitted_.size(), 2u);
  EXPECT_EQ(emitted_[0].payload, R"({"toolkit":"first"})");
  EXPECT_EQ(emitted_[1].payload, R"({"toolkit":"second"})");
  EXPECT_EQ(shown_, 2);
}

TEST_F(DeepLinks, ASignInEndsThroughTheLinkAndAReplayFindsNothing) {
  // The waiting command side of the hand-over: the receiving channel sees the code, and a
  // cancelled sign-in's receiver sees Cancelled.
  auto waiting = wait_with_state(kState);
  // Cancelling returns JSON null, ends the receiver with Cancelled and clears the pending sign-in,
  // so the link that follows finds nobody waiting.
  EXPECT_EQ(auth::auth_oauth_cancel(*auth_).value(), json(nullptr));
  auto got = received(*waiting);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind, auth::AuthError::Kind::Cancelled);
  handle(std::string("hollarn://oauth/callback?state=") + kState + "&code=abc");
  EXPECT_EQ(warnings("zelqo_desktop_lib::auth", "ignored a sign-in link no sign-in is waiting for"), 1u);
}

TEST(CleanLinkText, RemovesControlsThenCuts) {
  // Controls are removed before the cut, so the two-character limit keeps a and b rather than the
  // leading newline, return and tab; a zero limit gives an empty string.
  EXPECT_EQ(clean_link_text("\n\r\tab\x7f" "c", 2), "ab");
  EXPECT_EQ(clean_link_text("abc", 0), "");
  EXPECT_EQ(clean_link_text("\xC2\x85x\xC2\xA0", 10), "x\xC2\xA0");  // U+0085 removed, U+00A0 kept
}

TEST(IntegrationsCallbackJson, KeyOrderAndAbsentMembers) {
  // toolkit comes before error in the object, and an absent value leaves its key out instead of
  // writing null.
  EXPECT_EQ(integrations_callback_json(std::string("t"), std::string("e")).dump(), R"({"toolkit":"t","error":"e"})");
  EXPECT_EQ(integrations_callback_json(std::nullopt, std::string("e")).dump(), R"({"error":"e"})");
  EXPECT_EQ(integrations_callback_json(std::nullopt, std::nullopt).dump(), "{}");
}

}  // namespace
