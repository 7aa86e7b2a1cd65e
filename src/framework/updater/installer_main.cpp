// zelqo-update-installer: the update's own installer step (see installer.h), and the unpacking
// step the program runs in the staging folder ("--unpack LIMIT", the archive on standard input).
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "framework_core/log.h"
#include "framework/paths.h"
#include "framework/updater/archive.h"
#include "framework/updater/installer.h"

// The first argument picks the mode: exactly the unpack argument runs the unpack step, and
// anything else is handed whole to parse_installer_args for the installer step.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == zelqo::updater::kUnpackArgument) {
    std::uint64_t limit = 0;
    // Exactly one value must follow. Any other count leaves text empty so the check below fails,
    // and from_chars must consume the whole text, so "12x" or "-1" are refused as well.
    const std::string text = args.size() == 2 ? args[1] : std::string();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      std::fprintf(stderr, "zelqo-update-installer: %s takes the unpacked limit in bytes\n",
                   std::string(zelqo::updater::kUnpackArgument).c_str());
      // Exit code 2 marks unusable arguments in both modes; 1 marks a step that ran and failed.
      return 2;
    }
    auto r = zelqo::updater::extract_archive_here(limit);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    return 0;
  }
  auto parsed = zelqo::updater::parse_installer_args(args);
  if (!parsed.ok()) {
    std::fprintf(stderr, "zelqo-update-installer: %s\n", parsed.error().c_str());
    return 2;
  }
  // Logging starts only in installer mode and only once the arguments parse; the unpack mode
  // reports to standard error alone.
  zelqo::log::init({zelqo::paths::log_dir()});
  constexpr const char* kTarget = "zelqo::updater";
  auto r = zelqo::updater::run_installer(parsed.value());
  if (!r.ok()) {
    zelqo::log::error(kTarget, "updater: installer: " + r.error());
    zelqo::log::shutdown();
    return 1;
  }
  zelqo::log::info(kTarget, "updater: installer: the new copy is in place in " + parsed->installed.string() +
                                " and was started");
  zelqo::log::shutdown();
  return 0;
}
