// Base64 (RFC 4648), the standard alphabet and the URL-safe one, in one place.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelqo::base64 {

// The standard alphabet with "=" padding.
std::string encode(std::string_view bytes);
// The standard alphabet, padding optional (at most two "=", only at the end). None for a
// character outside the alphabet, an impossible length or leftover bits that are not zero.
std::optional<std::string> decode(std::string_view text);

// The rule of decode, one character at a time, for text too large to hold twice (the headless
// host's bodies): `put` hands each completed byte to `out` and answers false once the text can no
// longer be base64; `complete` says whether what was put so far is a whole base64 text.
class Decoder {
 public:
  explicit Decoder(bool url_safe = false) : url_safe_(url_safe) {}

  template <class Out>
  bool put(char c, Out&& out) {
    if (bad_) return false;
    if (c == '=' && !url_safe_) {
      if (++padding_ > 2) bad_ = true;
      return !bad_;
    }
    const int v = value(c);
    if (v < 0 || padding_ > 0) {
      bad_ = true;
      return false;
    }
    acc_ = (acc_ << 6) | static_cast<unsigned>(v);
    bits_ += 6;
    if (bits_ >= 8) {
      bits_ -= 8;
      out(static_cast<char>((acc_ >> bits_) & 0xFF));
    }
    return true;
  }
  // The rule of put over a run of characters, decoded into `out` (room for n bytes: a run never
  // decodes to more). Gives how many bytes it wrote; stops at the first character that cannot be
  // base64, after which put and put_run answer false and nothing.
  std::size_t put_run(const char* text, std::size_t n, char* out);
  bool bad() const { return bad_; }
  // Not one character of a group of four left over, and the leftover bits zero, as a canonical
  // encoding leaves them.
  bool complete() const { return !bad_ && bits_ != 6 && (acc_ & ((1u << bits_) - 1)) == 0; }

 private:
  int value(char c) const {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url_safe_ ? '-' : '+')) return 62;
    if (c == (url_safe_ ? '_' : '/')) return 63;
    return -1;
  }
  bool url_safe_;
  bool bad_ = false;
  int padding_ = 0;
  unsigned acc_ = 0;
  int bits_ = 0;
};

// The URL-safe alphabet without padding.
std::string url_encode(std::string_view bytes);
// The URL-safe alphabet; "=" is outside it. None as for decode.
std::optional<std::string> url_decode(std::string_view text);

}  // namespace zelqo::base64
