// Token expiry and the service's sign-in and refresh answers. The first section is a cached
// access token (its expiry read as the token provider reads it); the others are the service's
// answers in order (STATUS line, then the body), shared by the refresh, the one-time-code
// sign-in and the sign-in answer reader.
#include "auth/auth_state.h"
#include "auth/sign_in.h"
#include "auth/tokens.h"
#include "fuzz_support.h"
#include "support/auth_fake_clock.h"

namespace auth = zelqo_desktop_lib::auth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = zelqo::fuzz::sections(zelqo::fuzz::text_of(data, size));
  const std::string token(parts[0]);
  (void)auth::token_expiry(token);
  std::vector<std::string_view> answers(parts.begin() + 1, parts.end());

  zelqo::fuzz::Script script(answers);
  zelqo::fuzz::MemorySecrets secrets;
  zelqo::test::FakeClock clock;
  auth::AuthState state(script.client(), secrets);
  FUZZ_CHECK(secrets.save(state.entry.service, state.entry.account, "refresh-0").ok());
  // Only a token the service gave is ever cached, and those are never empty.
  if (!token.empty()) auth::set_cached_access_token(state, token);

  auto access = auth::valid_access_token(state, clock);
  if (access && access->has_value()) {
    FUZZ_CHECK(!(*access)->empty());
    auto stored = auth::load_refresh_token(state);
    FUZZ_CHECK(stored.ok() && stored->has_value() && !(*stored)->empty());
  }

  if (!answers.empty()) {
    auto answer = zelqo::fuzz::answer_of(answers.back());
    if (answer) {
      auto user = auth::finish_sign_in(state, *answer);
      if (user) {
        // The access token answered is the one cached, and a refresh token is stored.
        FUZZ_CHECK(auth::cached_access_token(state) == (*user)["accessToken"].get<std::string>());
        auto stored = auth::load_refresh_token(state);
        FUZZ_CHECK(stored.ok() && stored->has_value() && !(*stored)->empty());
      }
    }
  }
  auto otp = auth::auth_verify_otp(state, "person@example.com", "123456");
  if (otp) FUZZ_CHECK(otp->is_object() && otp->contains("accessToken"));
  return 0;
}
