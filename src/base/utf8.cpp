/*
 * Reads UTF-8 one code point at a time in decode_at, and builds validation, replacement,
 * conversion to UTF-32, trimming and truncation on that one reader, so all agree on where an
 * ill-formed run begins and ends; append is the one encoder.
 */
#include "base/utf8.h"

namespace zelqo::utf8 {

Decoded decode_at(std::string_view text, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t cp = 0;
  // The second byte's range narrows for the leads that could otherwise spell an overlong
  // form, a surrogate or a value past U+10FFFF; that is what makes each of those ill formed
  // at its first byte.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes 0x80–0xBF, leads 0xC0 and 0xC1 (always overlong) and 0xF5 and up (past
    // U+10FFFF) are ill formed alone, one byte each.
    return {kReplacement, 1, false};
  }
  std::size_t j = at + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    // The size given counts the bytes read before the offending one, the maximal subpart:
    // "\xE2\x82" then "x" fails at "x" with size 2, and "x" is read afresh next.
    if (j >= text.size()) return {kReplacement, j - at, false};
    const auto b = static_cast<unsigned char>(text[j]);
    if (b < lo || b > hi) return {kReplacement, j - at, false};
    // Only the first continuation byte is narrowed; later ones take the full range.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, j - at, true};
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: a replaced subpart of one or two bytes grows to the three bytes of
  // U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (d.valid)
      out.append(bytes.substr(i, d.size));
    else
      append(out, kReplacement);
    i += d.size;
  }
  return out;
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  // Every code point takes at least one byte, so text.size() bounds the count.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(next(text, i));
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append(out, c);
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
  // One pass forwards: reading backwards could split an ill-formed run differently.
  std::size_t begin = 0, end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    // An ill-formed run reads as U+FFFD, which is not white space, so it stays inside the trimmed
    // text.
    if (!is_unicode_space(d.cp)) {
      if (!seen) begin = i;
      seen = true;
      end = i + d.size;
    }
    i += d.size;
  }
  // Empty or all-space text gives an empty view, not a slice of the input.
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  // Steps by whole decoded units, so the slice never ends inside a well-formed sequence.
  for (std::size_t n = 0; i < text.size() && n < max_chars; ++n) i += decode_at(text, i).size;
  return text.substr(0, i);
}

}  // namespace zelqo::utf8
