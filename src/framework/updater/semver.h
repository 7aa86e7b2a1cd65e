// Semantic versions (major.minor.patch, an optional pre-release, build metadata ignored) and
// their order, pre-releases included: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelqo::updater {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty = a release

  // <0, 0, >0 as the precedence of a and b (build metadata never counts).
  static int compare(const SemVer& a, const SemVer& b);
};

// A leading "v" is allowed; anything else that is not a version gives nothing.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace zelqo::updater
