// How deeply a JSON value nests, and the deepest nesting the program reads back.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>

namespace zelqo {

// The deepest nesting of arrays and objects the program reads back: its records are read with
// this bound, so nothing deeper is taken from a page (copying, writing or comparing a value
// recurses once per level).
inline constexpr std::size_t kMaxJsonDepth = 128;

// How deeply the value nests: 0 for a scalar, 1 for [] or {"a": 1}, 2 for [[1]]. Counted without
// recursion; counting stops past `stop_above`, so a deeper value gives stop_above + 1.
std::size_t json_depth(const nlohmann::ordered_json& v, std::size_t stop_above = kMaxJsonDepth);

}  // namespace zelqo
