/*
 * Measures nesting with an explicit stack of (value, parent depth) pairs instead of recursion, so
 * deep input cannot exhaust the call stack.
 */
#include "base/json_depth.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zelqo {

std::size_t json_depth(const nlohmann::ordered_json& v, std::size_t stop_above) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::ordered_json*, std::size_t>> pending{{&v, 0}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    // Returns at the first level past the bound: [[1]] with stop_above 1 gives 2.
    if (++depth > stop_above) return stop_above + 1;
    deepest = std::max(deepest, depth);
    for (const auto& child : *value)
      if (child.is_structured()) pending.emplace_back(&child, depth);
  }
  return deepest;
}

}  // namespace zelqo
