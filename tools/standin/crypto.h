// Small crypto helpers of the stand-in: random tokens, SHA-256, base64url, HS256 tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace standin {

std::string random_bytes(std::size_t n);
std::string random_token(std::size_t bytes);  // base64url, no padding
std::string random_digits(std::size_t n);
std::string random_uuid();

std::string sha256_hex(std::string_view data);
std::string sha256_raw(std::string_view data);
std::string base64url(std::string_view data);
std::optional<std::string> base64url_decode(std::string_view text);

// A JWT signed with HS256 under key.
std::string sign_jwt(const nlohmann::json& payload, const std::string& key);
// The payload of a JWT whose HS256 signature under key is valid.
std::optional<nlohmann::json> verify_jwt(const std::string& token, const std::string& key);

// Constant-time comparison of two secrets.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace standin
