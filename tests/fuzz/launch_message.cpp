// The single-instance message: the decoder, its round trip through the encoder, and a later
// launch's arguments handed to the running program, whose deep links reach the link handler.
#include "framework/single_instance.h"
#include "fuzz_support.h"
#include "app/states.h"
#include "deeplink/app_links.h"

namespace si = zelqo::single_instance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zelqo::fuzz::Script no_service({});
  static std::unique_ptr<zelqo::App> app = [] {
    auto a = zelqo::fuzz::headless_app();
    zelqo_desktop_lib::register_managed_states(*a, no_service.client());
    zelqo_desktop_lib::deeplink::start_deep_links(*a);
    return a;
  }();

  auto launch = si::decode_launch(zelqo::fuzz::text_of(data, size));
  if (!launch) return 0;
  auto again = si::decode_launch(si::encode_launch(*launch));
  FUZZ_CHECK(again && again->args == launch->args && again->cwd == launch->cwd);

  auto link = zelqo::deep_link_from_args(launch->args, zelqo::kDeepLinkScheme);
  if (link) FUZZ_CHECK(launch->args.size() == 2 && *link == launch->args[1]);
  app->handle_second_launch_args(launch->args);
  return 0;
}
