// Token reading, the expiry rule's input, PKCE values and the error object's shape.
#include <gtest/gtest.h>

#include <set>

#include "auth/auth_error.h"
#include "auth/encoding.h"
#include "auth/tokens.h"

using namespace zelqo_desktop_lib::auth;
using nlohmann::json;

namespace {

// Builds a three-segment token: a fixed unsigned header, the payload in base64url, then pad
// appended directly after the payload so tests can put '=' inside the middle segment, then a
// placeholder signature.
std::string jwt_with_payload(const std::string& payload_json, const std::string& pad = "") {
  return base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(payload_json) + pad + ".sig";
}

// One expiry row: a label used as the test name, the token text, and what token_expiry must return
// (nullopt when it must refuse).
struct ExpiryCase {
  const char* name;
  std::string token;
  std::optional<std::uint64_t> exp;
};

class TokenExpiry : public ::testing::TestWithParam<ExpiryCase> {};

// The token is streamed on failure so the failing row is visible even when its label is generic.
TEST_P(TokenExpiry, ReadsOnlyANonNegativeIntegerExp) {
  EXPECT_EQ(token_expiry(GetParam().token), GetParam().exp) << GetParam().token;
}

// The rows show that only a non-negative JSON integer exp counts; a fraction, exponent form,
// negative number, string or missing member gives nullopt. A missing signature segment is
// tolerated ("two segments"). The middle segment must exist, be non-empty and use the url-safe
// alphabet.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenExpiry,
    ::testing::Values(
        ExpiryCase{"integer", jwt_with_payload(R"({"exp":1700000061,"sub":"a"})"), 1700000061},
        ExpiryCase{"zero", jwt_with_payload(R"({"exp":0})"), 0},
        ExpiryCase{"padded", jwt_with_payload(R"({"exp":17})", "=="), 17},
        ExpiryCase{"two segments", base64url_encode("{}") + "." + base64url_encode(R"({"exp":5})"), 5},
        ExpiryCase{"no dot", "abcdef", std::nullopt},
        ExpiryCase{"fraction", jwt_with_payload(R"({"exp":1700000000.5})"), std::nullopt},
        ExpiryCase{"float without fraction", jwt_with_payload(R"({"exp":1.7e9})"), std::nullopt},
        ExpiryCase{"negative", jwt_with_payload(R"({"exp":-1})"), std::nullopt},
        ExpiryCase{"string", jwt_with_payload(R"({"exp":"1700000000"})"), std::nullopt},
        ExpiryCase{"missing", jwt_with_payload(R"({"iat":1})"), std::nullopt},
        ExpiryCase{"array", jwt_with_payload(R"([1,2])"), std::nullopt},
        ExpiryCase{"not json", jwt_with_payload("exp=5"), std::nullopt},
        ExpiryCase{"bad base64", "a.b*c.d", std::nullopt},
        ExpiryCase{"standard alphabet", "a." + std::string("eyJleHAiOjF9+/") + ".c", std::nullopt},
        ExpiryCase{"empty payload", "a..c", std::nullopt}),
    [](const auto& info) {
      // gtest names may hold only letters, digits and underscores, so every other character
      // becomes '_', e.g. "two segments" becomes "two_segments".
      std::string n = info.param.name;
      for (auto& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(TokenExpiry, PaddingDecodesLikeNoPadding) {
  // A payload whose encoding needs padding, written with and without it.
  const std::string payload = R"({"exp":12345})";
  // Guards the premise: if the unpadded encoding were already a multiple of four, the "=" variant
  // would not exercise padding.
  ASSERT_NE(base64url_encode(payload).size() % 4, 0u);
  EXPECT_EQ(token_expiry(jwt_with_payload(payload, "=")), token_expiry(jwt_with_payload(payload)));
  // Pinning the value stops both calls from agreeing merely by both returning nullopt.
  EXPECT_EQ(token_expiry(jwt_with_payload(payload, "=")), 12345u);
}

// One extraction row: the server answer and the expected access/refresh pair, or nullopt when
// nothing may be extracted.
struct ExtractCase {
  const char* name;
  json answer;
  std::optional<std::pair<std::string, std::string>> pair;
};

class ExtractTokens : public ::testing::TestWithParam<ExtractCase> {};

// Preference order is the nested "tokens" object, then camel-case keys, then flat keys. Access and
// refresh may come from different shapes ("mixed shapes"). An empty string stops the search with
// no result, while a non-string value lets the next shape be tried. A value containing control
// characters or any white space, non-ASCII included, makes the whole answer fail rather than being
// skipped.
TEST_P(ExtractTokens, FollowsThePreferenceOrder) {
  auto got = extract_tokens(GetParam().answer);
  // The answer is dumped so a failing row can be identified.
  if (!GetParam().pair) {
    EXPECT_FALSE(got.has_value()) << GetParam().answer.dump();
    return;
  }
  // ASSERT rather than EXPECT so got is never dereferenced when empty.
  ASSERT_TRUE(got.has_value()) << GetParam().answer.dump();
  EXPECT_EQ(got->access, GetParam().pair->first);
  EXPECT_EQ(got->refresh, GetParam().pair->second);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractTokens,
    ::testing::Values(
        ExtractCase{"nested", {{"tokens", {{"access", "A"}, {"refresh", "R"}}}}, std::pair{"A", "R"}},
        ExtractCase{"camel", {{"accessToken", "A"}, {"refreshToken", "R"}}, std::pair{"A", "R"}},
        ExtractCase{"flat", {{"access", "A"}, {"refresh", "R"}}, std::pair{"A", "R"}},
        ExtractCase{"nested beats camel",
                    {{"tokens", {{"access", "A1"}, {"refresh", "R1"}}}, {"accessToken", "A2"}, {"refreshToken", "R2"}},
                    std::pair{"A1", "R1"}},
        ExtractCase{"camel beats flat",
                    {{"accessToken", "A2"}, {"access", "A3"}, {"refreshToken", "R2"}, {"refresh", "R3"}},
                    std::pair{"A2", "R2"}},
        ExtractCase{"empty nested access decides",
                    {{"tokens", {{"access", ""}, {"refresh", "R"}}}, {"accessToken", "A"}}, std::nullopt},
        ExtractCase{"empty camel decides over flat", {{"accessToken", ""}, {"access", "A"}, {"refresh", "R"}},
                    std::nullopt},
        ExtractCase{"number falls through",
                    {{"tokens", {{"access", 5}, {"refresh", "R"}}}, {"accessToken", "A"}}, std::pair{"A", "R"}},
        ExtractCase{"tokens not an object", {{"tokens", "x"}, {"access", "A"}, {"refresh", "R"}},
                    std::pair{"A", "R"}},
        ExtractCase{"refresh missing", {{"accessToken", "A"}}, std::nullopt},
        ExtractCase{"mixed shapes", {{"tokens", {{"access", "A"}}}, {"refresh", "R"}}, std::pair{"A", "R"}},
        ExtractCase{"not an object", json::array({"A", "R"}), std::nullopt},
        ExtractCase{"access with CR LF", {{"accessToken", "A\r\nB"}, {"refreshToken", "R"}}, std::nullopt},
        ExtractCase{"refresh with a space", {{"tokens", {{"access", "A"}, {"refresh", "R S"}}}}, std::nullopt},
        ExtractCase{"access with a C1 control", {{"access", "A\xC2\x9B"}, {"refresh", "R"}}, std::nullopt},
        ExtractCase{"access with IDEOGRAPHIC SPACE", {{"access", "A\xE3\x80\x80"}, {"refresh", "R"}}, std::nullopt},
        ExtractCase{"unclean member decides",
                    {{"tokens", {{"access", "A\t"}, {"refresh", "R"}}}, {"accessToken", "A"}}, std::nullopt},
        ExtractCase{"JWT punctuation and letters beyond ASCII",
                    {{"accessToken", "eyJ.a-b_c.d+e/f=~"}, {"refreshToken", "r\xC3\xA9" "fresh"}},
                    std::pair{"eyJ.a-b_c.d+e/f=~", "r\xC3\xA9" "fresh"}},
        ExtractCase{"null", nullptr, std::nullopt}),
    [](const auto& info) {
      // Same name cleaning as the expiry suite: non-alphanumerics become '_'.
      std::string n = info.param.name;
      for (auto& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// The challenge is the unpadded base64url form of the verifier's SHA-256.
TEST(Pkce, ChallengeIsS256OfTheVerifier) {
  // Expected value from `printf %s <verifier> | openssl dgst -sha256 -binary | base64`, made url-safe.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mJ92K9qN8qs67w9xz3FCpmsg9JhAQs"), "tBeaGlpruZUn65AzGt10pQSrFu_720F-F5owoW1m0Dc");
  // The empty verifier is still hashed rather than refused.
  EXPECT_EQ(pkce_challenge(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

// random_url_token(n) yields n random bytes in unpadded base64url: 32 bytes give ceil(32*4/3) = 43
// characters and 16 bytes give 22.
TEST(Pkce, RandomTokensHaveTheirLengthsAlphabetAndDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto verifier = random_url_token(32);
    auto state = random_url_token(16);
    // Both results are optional, so a failing random source stops here instead of crashing in the
    // size checks.
    ASSERT_TRUE(verifier && state);
    EXPECT_EQ(verifier->size(), 43u);
    EXPECT_EQ(state->size(), 22u);
    for (char c : *verifier + *state) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    // Decoding back to exactly 32 bytes shows the verifier is an encoding of n raw bytes, with no
    // extra characters.
    EXPECT_EQ(base64url_decode(*verifier)->size(), 32u);
    // Verifiers and states share one set, so a repeat within or across the two kinds over the 100
    // draws fails.
    EXPECT_TRUE(seen.insert(*verifier).second);
    EXPECT_TRUE(seen.insert(*state).second);
  }
}

// Only equal length with equal bytes is true; a prefix ("abc" against "abcd") and empty against
// one byte are both false.
TEST(ConstantTimeEqual, NeedsSameLengthAndBytes) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

// A plain kind serialises to an object holding only its code. An api error adds its status and its
// body exactly as given, null included. nlohmann::json keeps object keys sorted, so the expected
// text reads body, code, status.
TEST(AuthErrorJson, CodesAndTheApiShape) {
  const std::pair<AuthError::Kind, const char*> codes[] = {
      {AuthError::Kind::Keychain, "keychain"},   {AuthError::Kind::Network, "network"},
      {AuthError::Kind::Expired, "expired"},     {AuthError::Kind::BadResponse, "bad_response"},
      {AuthError::Kind::Cancelled, "cancelled"}, {AuthError::Kind::Timeout, "timeout"},
      {AuthError::Kind::Denied, "denied"}};
  for (auto [kind, code] : codes) EXPECT_EQ(auth_error_json(AuthError::of(kind)).dump(), std::string(R"({"code":")") + code + "\"}");
  EXPECT_EQ(auth_error_json(AuthError::api(401, json{{"error", "x"}})).dump(),
            R"({"body":{"error":"x"},"code":"api","status":401})");
  EXPECT_EQ(auth_error_json(AuthError::api(502, nullptr)).dump(), R"({"body":null,"code":"api","status":502})");
  // Pins Denied's numeric value, so reordering or inserting enumerators is caught.
  EXPECT_EQ(static_cast<int>(AuthError::Kind::Denied), 7);
}

// The texts are pinned exactly because other messages embed them; the api text does not include
// the status.
TEST(AuthErrorMessage, TextsOtherMessagesEmbed) {
  EXPECT_EQ(auth_error_message(AuthError::of(AuthError::Kind::Keychain)), "the Secret Service is unavailable");
  EXPECT_EQ(auth_error_message(AuthError::of(AuthError::Kind::Network)), "could not reach the server");
  EXPECT_EQ(auth_error_message(AuthError::of(AuthError::Kind::Expired)), "the session has expired");
  EXPECT_EQ(auth_error_message(AuthError::of(AuthError::Kind::BadResponse)), "unexpected response from the server");
  EXPECT_EQ(auth_error_message(AuthError::api(500, nullptr)), "the server rejected the request");
  EXPECT_EQ(auth_error_message(AuthError::of(AuthError::Kind::Cancelled)), "sign-in was cancelled");
  EXPECT_EQ(auth_error_message(AuthError::of(AuthError::Kind::Timeout)), "sign-in took too long");
  EXPECT_EQ(auth_error_message(AuthError::of(AuthError::Kind::Denied)), "the browser sign-in did not complete");
}

TEST(Encoding, Base64UrlRoundTripsAndRejectsNonCanonicalInput) {
  // Round trips cover input lengths 0 to 3, plus bytes including a NUL and high values.
  for (std::string s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("\xff\xfe\x00", 3)}) {
    auto back = base64url_decode(base64url_encode(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
  // The url-safe alphabet uses '-' and '_' where standard base64 has '+' and '/', and no padding
  // is added.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_FALSE(base64url_decode("A").has_value());   // impossible length
  EXPECT_FALSE(base64url_decode("AB=").has_value()); // padding is the caller's to strip
  EXPECT_FALSE(base64url_decode("AB").has_value());  // non-zero leftover bits
  // Same length as "AB", but its leftover bits are zero, so length alone is not what rejects "AB".
  EXPECT_TRUE(base64url_decode("AA").has_value());
}

// Space becomes '+'. ':', '+', '&', '=' and '~' are percent-encoded, while '*', '-', '.' and '_'
// stay literal. Pairs keep their given order.
TEST(Encoding, FormEncodingFollowsTheFormRules) {
  EXPECT_EQ(form_urlencode({{"provider", "all"}, {"time_min", "2024-05-01T10:00:00+02:00"}, {"q", "a b&c=d*-._~"}}),
            "provider=all&time_min=2024-05-01T10%3A00%3A00%2B02%3A00&q=a+b%26c%3Dd*-._%7E");
  // Decoding keeps order and duplicate keys and skips the empty piece between "&&". A key without
  // '=' gets an empty value, and a malformed escape stays as literal text.
  auto pairs = form_urldecode("a=1&&b=x+y%20z&a=2&flag&bad=%zz%4&utf=%C3%A9%FF");
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", "x y z"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"a", "2"}));
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"bad", "%zz%4"}));
  // %FF decodes to a lone invalid byte that becomes EF BF BD, the UTF-8 of U+FFFD, while the valid
  // two-byte sequence before it is kept.
  EXPECT_EQ(pairs[5], (std::pair<std::string, std::string>{"utf", "\xC3\xA9\xEF\xBF\xBD"}));
}

}  // namespace
