/*
 * Encodes bytes as Base64, the standard alphabet with padding or the URL-safe one without, and
 * decodes both through Decoder. decode_with runs the whole text through Decoder::put_run and
 * rejects it unless the decoder ends complete. put_run looks up common characters in a constexpr
 * table and passes the rest to Decoder::put, so both paths keep one rule.
 */
#include "base/base64.h"

#include <cstdint>

namespace zelqo::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes reserve (7 / 3) * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(v >> shift) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // Rest 1 leaves 8 bits, spelled by two characters with 4 zero bits; rest 2 leaves 16, spelled by
  // three with 2 zero bits: "Ma" gives "TWE" then "=".
  const std::uint32_t v = (byte(i) << 16) | (rest == 2 ? byte(i + 1) << 8 : 0);
  out.push_back(alphabet[(v >> 18) & 63]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

// Each character's value in one alphabet; -1 outside it ("=" included: padding takes put's path).
struct Values {
  signed char v[256];
};
constexpr Values values_of(std::string_view alphabet) {
  Values t{};
  for (auto& x : t.v) x = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t.v[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr Values kStandardValues = values_of(kStandard);
constexpr Values kUrlValues = values_of(kUrl);

std::optional<std::string> decode_with(std::string_view text, bool url_safe) {
  Decoder d(url_safe);
  // Four characters give at most three bytes, so text.size() is room enough; the buffer is then
  // cut back to what put_run wrote.
  std::string out(text.size(), '\0');
  out.resize(d.put_run(text.data(), text.size(), out.data()));
  if (!d.complete()) return std::nullopt;
  return out;
}

}  // namespace

// A table and one loop instead of a call per character: the headless host's bodies run to
// hundreds of megabytes.
std::size_t Decoder::put_run(const char* text, std::size_t n, char* out) {
  const signed char* values = (url_safe_ ? kUrlValues : kStandardValues).v;
  std::size_t written = 0;
  for (std::size_t i = 0; i < n && !bad_; ++i) {
    const int v = values[static_cast<unsigned char>(text[i])];
    // "=" and any character outside the alphabet read -1, and nothing after padding is data, so
    // put counts the padding or marks the decoder bad, which ends this loop.
    if (v < 0 || padding_ > 0) {
      put(text[i], [&](char b) { out[written++] = b; });
      continue;
    }
    // Only the low bits_ bits of acc_ are pending; older bits shift out past the top, as unsigned
    // arithmetic allows. Four characters leave 6, 12→4, 10→2, 8→0 pending bits, writing a byte at
    // each of the last three.
    acc_ = (acc_ << 6) | static_cast<unsigned>(v);
    bits_ += 6;
    if (bits_ >= 8) {
      bits_ -= 8;
      out[written++] = static_cast<char>((acc_ >> bits_) & 0xFF);
    }
  }
  return written;
}

std::string encode(std::string_view bytes) { return encode_with(bytes, kStandard, true); }

std::optional<std::string> decode(std::string_view text) { return decode_with(text, false); }

std::string url_encode(std::string_view bytes) { return encode_with(bytes, kUrl, false); }

std::optional<std::string> url_decode(std::string_view text) { return decode_with(text, true); }

}  // namespace zelqo::base64
