// The SHA-256 of bytes as lower-case hex, as the service stores it for an uploaded object.
#pragma once

#include <openssl/sha.h>

#include <string>
#include <string_view>

namespace zelqo::test {

inline std::string sha256_hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

}  // namespace zelqo::test
