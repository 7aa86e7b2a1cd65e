// UTF-8 read as Unicode code points, and Unicode white space, in one place.
//
// Ill-formed input: every maximal subpart of an ill-formed sequence (the longest start of a
// well-formed sequence, or else one byte) reads as one U+FFFD, as the WHATWG decoder does. So
// "\xE2\x82" followed by "x" is U+FFFD then "x", and "\xC0\xAF" (overlong), "\xED\xA0\x80"
// (a surrogate) and "\xF4\x90\x80\x80" (past U+10FFFF) are U+FFFD for each byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelqo::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// One code point read at text[at]: its value, how many bytes it took, and whether those bytes
// were well formed (when not, `cp` is U+FFFD and `size` the maximal subpart).
struct Decoded {
  char32_t cp;
  std::size_t size;
  bool valid;
};
// `at` must be below text.size().
Decoded decode_at(std::string_view text, std::size_t at);

// Reads the code point at text[i] and moves i past it.
inline char32_t next(std::string_view text, std::size_t& i) {
  const Decoded d = decode_at(text, i);
  i += d.size;
  return d.cp;
}

bool is_valid(std::string_view text);
// Every ill-formed subpart replaced by U+FFFD.
std::string lossy(std::string_view bytes);
// The code points of the text (ill-formed subparts as U+FFFD).
std::u32string decode(std::string_view text);
// Code points beyond U+10FFFF and surrogates are written as U+FFFD.
void append(std::string& out, char32_t cp);
std::string encode(std::u32string_view text);

// Unicode's White_Space property.
bool is_unicode_space(char32_t cp);
// The text without Unicode white space at either end; the bytes between are kept as they are.
std::string_view trim(std::string_view text);
// Whether the text is empty or only Unicode white space.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }
// The first max_chars code points of the text (an ill-formed subpart counts as one), bytes kept.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

}  // namespace zelqo::utf8
