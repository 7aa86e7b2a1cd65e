/*
 * Checks the UTF-8 helpers against hand-written tables. Decoding must turn ill-formed input into
 * U+FFFD one maximal subpart at a time, and encoding must refuse values that are not scalar
 * values. Validity and lossy conversion are checked against the same decode rows. White space must
 * match an exact list of code points over the whole code-point range. trim, is_blank and
 * first_chars treat ill-formed bytes as ordinary non-space characters.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace utf8 = zelqo::utf8;

// Short name for the replacement code point so the expected rows stay readable.
constexpr char32_t R = utf8::kReplacement;

// bytes is the raw input; cps is the exact code-point sequence decode must return for it,
// replacements included.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::u32string cps;
};

// The replacement counts follow the maximal-subpart rule. A lead whose next byte cannot continue
// it is replaced on its own, so "\xE0\x9F\x80" gives three replacements. A valid prefix that is
// cut short gives a single replacement, as in "truncated then ascii".
TEST(Utf8, DecodesByMaximalSubparts) {
  const std::vector<DecodeCase> cases = {
      {"ascii", "a\x7F", {U'a', 0x7F}},
      {"nul kept", std::string("a\0b", 3), {U'a', 0, U'b'}},
      {"two bytes", "\xC2\x80\xDF\xBF", {0x80, 0x7FF}},
      {"three bytes", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", {0x800, 0xD7FF, 0xE000, 0xFFFF}},
      {"four bytes", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", {0x10000, 0x10FFFF}},
      {"encoded U+FFFD", "\xEF\xBF\xBD", {0xFFFD}},
      {"overlong two", "\xC0\xAF\xC1\xBF", {R, R, R, R}},
      {"overlong three", "\xE0\x80\xAF", {R, R, R}},
      {"overlong four", "\xF0\x80\x80\xAF", {R, R, R, R}},
      {"overlong space", "\xC0\xA0", {R, R}},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF", {R, R, R, R, R, R}},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
      {"lead past F4", "\xF5\x80\xFF", {R, R, R}},
      {"lone continuation", "a\x80" "b", {U'a', R, U'b'}},
      {"truncated two at end", "a\xC3", {U'a', R}},
      {"truncated three at end", "\xE2\x82", {R}},
      {"truncated four at end", "\xF0\x9F\x98", {R}},
      {"truncated then ascii", "\xE2\x82x", {R, U'x'}},
      {"truncated then lead", "\xF0\x9F\xC3\xA9", {R, 0xE9}},
      {"a lead that cannot start cuts after one byte", "\xE0\x9F\x80", {R, R, R}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::decode(c.bytes), c.cps) << c.name;
    // Well formed exactly when no U+FFFD was made up for it.
    const bool replaced = utf8::encode(c.cps) != c.bytes;
    EXPECT_EQ(utf8::is_valid(c.bytes), !replaced) << c.name;
    // The lossy text is the decoded code points written back.
    EXPECT_EQ(utf8::lossy(c.bytes), utf8::encode(c.cps)) << c.name;
  }
}

// Offsets are byte positions: the two-byte sequence fills 0 and 1, so offset 2 starts the cut-off
// three-byte prefix, which reads as one invalid replacement spanning both of its bytes.
TEST(Utf8, ReportsSizeAndValidityOfEachRead) {
  const std::string text = "\xC3\xA9\xE2\x82x";
  auto d = utf8::decode_at(text, 0);
  EXPECT_EQ(d.cp, 0xE9u);
  EXPECT_EQ(d.size, 2u);
  EXPECT_TRUE(d.valid);
  d = utf8::decode_at(text, 2);
  EXPECT_EQ(d.cp, R);
  EXPECT_EQ(d.size, 2u);
  EXPECT_FALSE(d.valid);
}

TEST(Utf8, EncodeRoundTripsAndRefusesNonScalars) {
  const std::u32string all = {0, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF};
  EXPECT_EQ(utf8::decode(utf8::encode(all)), all);
  // A surrogate and a value past U+10FFFF are each written as the three-byte replacement rather
  // than encoded.
  EXPECT_EQ(utf8::encode(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, WhiteSpaceIsExactlyTheUnicodeProperty) {
  const std::vector<char32_t> spaces = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                                        0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                        0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::size_t seen = 0;
  // Scans every code point up to U+10FFFF, so any value wrongly reported as space, or any missed
  // one, fails with its hex value.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool expected = std::find(spaces.begin(), spaces.end(), c) != spaces.end();
    if (utf8::is_unicode_space(c) != expected) ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
    seen += expected;
  }
  // seen counts the list's members met by the scan; matching the list size shows the list has no
  // duplicates and nothing out of range.
  EXPECT_EQ(seen, spaces.size());
  // Look-alikes that are not white space.
  for (char32_t c : {0x08u, 0x1Cu, 0x1Fu, 0x180Eu, 0x200Bu, 0x200Cu, 0x200Du, 0x2060u, 0xFEFFu, 0xFFFDu})
    EXPECT_FALSE(utf8::is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
  // Each listed space must be stripped from both ends by trim, and a string of two of them must be
  // blank.
  for (char32_t c : spaces) {
    const std::string s = utf8::encode(std::u32string(1, c));
    EXPECT_EQ(utf8::trim(s + "x" + s), "x") << std::hex << static_cast<unsigned>(c);
    EXPECT_TRUE(utf8::is_blank(s + s)) << std::hex << static_cast<unsigned>(c);
  }
}

// Only well-formed white space is trimmed; stray bytes, overlong forms and cut-off sequences at
// the ends are kept byte for byte.
TEST(Utf8, TrimKeepsInnerBytesAndIllFormedEnds) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"  ann@example.test\t\n", "ann@example.test"},
      {"\xE3\x80\x80" "123 456" "\xC2\xA0", "123 456"},
      {"   ", ""},
      {" \t\n", ""},
      {"", ""},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},         // U+200B is not white space
      {"\u2028 a b \u205f", "a b"},
      {" \xFF a \xC3 ", "\xFF a \xC3"},                   // ill-formed bytes stay, as they are
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},         // an overlong space is not a space
      {" \xE2\x80 ", "\xE2\x80"},                         // nor a cut-off U+2028
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::trim(c.in), c.out) << c.in;
  // A single ill-formed byte between spaces is enough to make the string not blank.
  EXPECT_FALSE(utf8::is_blank(" \xFF "));
}

// n counts decoded characters, not bytes; an n past the end returns the whole string and zero
// returns empty.
TEST(Utf8, FirstCharsCountsCodePoints) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
      {"añb", 2, "añ"},
      {"ab", 5, "ab"},
      {"ab", 0, ""},
      {"\xE2\x82x", 1, "\xE2\x82"},  // the cut-off sequence counts as one
      {"\x80\x80x", 2, "\x80\x80"},  // each lone continuation byte counts as one
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::first_chars(c.in, c.n), c.out) << c.in << " " << c.n;
}

}  // namespace
