// Deep links: the link reader, the handler with a browser sign-in waiting, the payload of
// "deep-link://new-url", and the cleaning of the link texts the pages are shown.
#include <cstdint>

#include "auth/auth_state.h"
#include "deeplink/deeplink.h"
#include "fuzz_support.h"

namespace dl = zelqo_desktop_lib::deeplink;
namespace auth = zelqo_desktop_lib::auth;

namespace {

constexpr std::string_view kPendingState = "c2lnbi1pbi1zdGF0ZS0xMg";

// Control characters are gone and at most max scalar values are left.
void check_clean(std::string_view text, std::size_t max) {
  auto out = dl::clean_link_text(text, max);
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    if (c == 0xc2 && i + 1 < out.size()) {
      auto n = static_cast<unsigned char>(out[i + 1]);
      FUZZ_CHECK(!(n >= 0x80 && n <= 0x9f));
    }
    if ((c & 0xc0) != 0x80) ++scalars;
  }
  FUZZ_CHECK(scalars <= max);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zelqo::fuzz::MemorySecrets secrets;
  static zelqo::fuzz::Script no_service({});
  static auth::AuthState state(no_service.client(), secrets);
  const auto text = zelqo::fuzz::text_of(data, size);

  int emitted = 0;
  dl::DeepLinkHost host{state,
                        [&](const std::string& event, const std::string& target, const nlohmann::ordered_json& payload) {
                          FUZZ_CHECK(event == dl::kIntegrationsEvent && target == "main" && payload.is_object());
                          ++emitted;
                          return zelqo::Status<>(zelqo::ok_unit());
                        },
                        [] {}};

  auto [sender, receiver] = auth::SignInChannel::make();
  {
    std::lock_guard lock(state.pending_mu);
    state.pending = auth::PendingSignIn{std::string(kPendingState), std::move(sender)};
  }

  if (auto url = dl::parse_link(text)) {
    auto kind = dl::classify_link(*url);
    dl::handle_deep_link(host, *url);
    FUZZ_CHECK(emitted == (kind == dl::LinkKind::IntegrationsCallback ? 1 : 0));
  }
  auto payload = nlohmann::json::parse(text, nullptr, false);
  if (!payload.is_discarded()) dl::handle_deep_link_event(host, payload);

  // A code reaches the waiting sign-in only from a link carrying its state.
  bool closed = false;
  auto got = receiver.wait_for(std::chrono::milliseconds(0), closed);
  // The URL parser drops ASCII tabs and newlines anywhere in a link, as the URL standard does.
  std::string read_as;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') read_as.push_back(c);
  if (got) FUZZ_CHECK(read_as.find(kPendingState) != std::string::npos || read_as.find('%') != std::string::npos);
  {
    std::lock_guard lock(state.pending_mu);
    state.pending.reset();
  }

  check_clean(text, dl::kMaxToolkitChars);
  check_clean(text, dl::kMaxLinkErrorChars);
  return 0;
}
