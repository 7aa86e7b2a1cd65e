/*
 * Checks the store of embedded web files. The build's table must hold every file of the web folder
 * with a byte-exact round trip, and offer the SHA-256 hash of each script for the policy header. A
 * tests-only table must add the fixture pages to those same files. Lookup is tested on the real
 * table and on a hand-built Fixture table compressed here with the brotli encoder, so the lookup
 * order can be pinned down apart from the shipped pages. Decompression failures, MIME types and
 * the HTML check are tested as free functions.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/assets/assets.h"
#include "support/temp_dir.h"
#include "support/test_pages.h"

namespace fs = std::filesystem;
using zelqo::assets::AssetStore;
using zelqo::assets::EmbeddedFile;
using zelqo::assets::EmbeddedTable;

namespace {

// Both folders hang off the source-tree path taken from the environment; the tests read the real
// files there to compare with what was embedded.
fs::path web_dir() { return fs::path(std::getenv("ZELQO_SOURCE_DIR")) / "web"; }
fs::path fixtures_dir() { return fs::path(std::getenv("ZELQO_SOURCE_DIR")) / "tests" / "pages"; }

// Compresses at quality 5 with the default window. BrotliEncoderCompress reads n as the buffer's
// capacity and writes back the bytes used, so the vector is cut to n. A failed compression becomes
// a test failure, not an exception.
std::vector<unsigned char> brotli(const std::string& s) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  std::size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const std::uint8_t*>(s.data()), &n, out.data()));
  out.resize(n);
  return out;
}

// A hand-made table of compressed files, for the lookup rules.
struct Fixture {
  std::vector<std::pair<std::string, std::vector<unsigned char>>> data;
  std::vector<EmbeddedFile> files;
  std::vector<std::string_view> hashes;
  std::vector<std::string_view> page_hashes;
  std::vector<zelqo::assets::PageHashes> pages;
  EmbeddedTable table;

  // The two loops are kept apart: data is filled completely before any v.data() is taken, because
  // growing data moves its elements and would leave earlier pointers in files dangling.
  explicit Fixture(std::vector<std::pair<std::string, std::string>> content) {
    for (auto& [k, v] : content) data.emplace_back(k, brotli(v));
    for (auto& [k, v] : data) files.push_back({k, v.data(), v.size()});
    table = EmbeddedTable{files, hashes, pages};
  }
};

// resolve gives the key a request is answered with, while get returns bytes only for an exact key,
// so the fallback to the main page never lends its bytes to a missing name.
TEST(EmbeddedAssets, TheRealPagesAreServedByTheLookupOrder) {
  AssetStore store(zelqo::assets::embedded_table());
  const std::string index = zelqo::test::read_file(web_dir() / "index.html");
  const std::string dock = zelqo::test::read_file(web_dir() / "dock.html");
  ASSERT_FALSE(index.empty());
  EXPECT_EQ(store.get("/index.html"), index);
  EXPECT_EQ(store.get("/dock.html"), dock);

  struct Case {
    const char* path;
    const char* key;
  };
  for (const Case& c : std::initializer_list<Case>{{"/index.html", "/index.html"},
                                                   {"/record", "/index.html"},        // an app route, no file
                                                   {"/meetings/42", "/index.html"},
                                                   {"/dock.html", "/dock.html"},
                                                   {"/dock", "/dock.html"},           // ".html" added
                                                   {"/bridge.js", "/bridge.js"},
                                                   {"/missing.png", "/index.html"}})  // answered by the main page
    EXPECT_EQ(store.resolve(c.path), std::optional<std::string>(c.key)) << c.path;
  // A missing file itself has no bytes.
  EXPECT_EQ(store.get("/missing.png"), std::nullopt);
  EXPECT_EQ(store.get("index.html"), std::nullopt);  // keys are absolute paths, compared exactly
}

// Each regular file is expected under '/' plus its path relative to the web folder with forward
// slashes, e.g. web/assets/x.js becomes /assets/x.js. For each .js file the expected policy source
// is built from its SHA-256 digest, base64-encoded and wrapped as 'sha256-...'.
TEST(EmbeddedAssets, EveryFileOfTheWebFolderIsEmbeddedWithTheHashOfEachScript) {
  AssetStore store(zelqo::assets::embedded_table());
  std::size_t files = 0;
  std::vector<std::string> expected_hashes;
  for (auto& e : fs::recursive_directory_iterator(web_dir())) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::string key = "/" + fs::relative(e.path(), web_dir()).generic_string();
    std::string raw = zelqo::test::read_file(e.path());
    EXPECT_EQ(store.get(key), raw) << key;
    if (e.path().extension() == ".js") {
      unsigned char d[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), d);
      // The 32 digest bytes encode to 44 base64 characters, padding included, so with the
      // 7-character prefix and two quotes each source is 53 characters long, as checked below.
      unsigned char b64[64];
      int n = EVP_EncodeBlock(b64, d, sizeof d);
      expected_hashes.push_back("'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'");
    }
  }
  EXPECT_EQ(store.size(), files);
  auto hashes = store.csp_hashes("/index.html");
  // Both lists are sorted, so only their contents are compared and the store's order is left
  // unchecked.
  std::sort(expected_hashes.begin(), expected_hashes.end());
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(hashes, expected_hashes);
  for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u) << h;
  EXPECT_EQ(store.csp_hashes("/dock.html").size(), expected_hashes.size());  // the pages add none of their own

  // Iteration hands out the stored (compressed) bytes themselves.
  std::size_t seen = 0;
  // iterate passes the compressed form, so decompressing it must reproduce what get returns for
  // the same key. An ASSERT failure inside the lambda returns only from that call, so seen still
  // counts every key.
  store.iterate([&](std::string_view key, std::span<const unsigned char> stored) {
    ++seen;
    auto plain = zelqo::assets::brotli_decompress(stored);
    ASSERT_TRUE(plain) << key;
    EXPECT_EQ(*store.get(key), *plain);
  });
  EXPECT_EQ(seen, files);
}

// Fixture pages must be missing from the product table but present, byte-exact, in the tests'
// table. The size check then shows that the tests' table adds nothing beyond the fixtures.
TEST(EmbeddedAssets, TheTestsFixturesAreServedToTheTestsOnly) {
  AssetStore product(zelqo::assets::embedded_table());
  AssetStore served(zelqo::assets::test_pages_table());
  std::size_t fixtures = 0;
  for (auto& e : fs::recursive_directory_iterator(fixtures_dir())) {
    if (!e.is_regular_file()) continue;
    ++fixtures;
    std::string key = "/" + fs::relative(e.path(), fixtures_dir()).generic_string();
    EXPECT_FALSE(product.contains(key)) << key;
    EXPECT_EQ(served.get(key), zelqo::test::read_file(e.path())) << key;
  }
  EXPECT_GE(fixtures, 1u);
  EXPECT_FALSE(product.contains("/test/download.bin"));
  // The tests' table holds the program's pages as they are, besides the fixtures.
  EXPECT_EQ(served.size(), product.size() + fixtures);
  product.iterate([&](std::string_view key, std::span<const unsigned char>) {
    EXPECT_EQ(served.get(key), product.get(key)) << key;
  });
  EXPECT_EQ(served.csp_hashes("/index.html"), product.csp_hashes("/index.html"));
}

// This table has no /index.html, so a path that finds nothing resolves to nothing. Traced: /docs
// misses, then /docs.html hits, while /guide misses twice before /guide/index.html is found.
TEST(AssetStore, LookupTriesTheKeyThenHtmlThenIndexThenTheMainPage) {
  Fixture f({{"/a", "plain a"},
             {"/a.html", "a page"},
             {"/docs.html", "docs page"},
             {"/guide/index.html", "guide page"},
             {"/Notes.html", "notes"}});
  AssetStore store(f.table);
  EXPECT_EQ(store.resolve("/a"), "/a");  // the exact key wins over ".html"
  EXPECT_EQ(store.resolve("/docs"), "/docs.html");
  EXPECT_EQ(store.resolve("/guide"), "/guide/index.html");
  // Without a main page a miss stays a miss; no case folding.
  EXPECT_EQ(store.resolve("/notes"), std::nullopt);
  EXPECT_EQ(store.get("/notes.html"), std::nullopt);
  EXPECT_EQ(store.get("/Notes.html"), "notes");
}

// 5003 bytes of mostly 'x' compress to a short stream; cutting it in half stops it mid-data, and
// both that and a few arbitrary bytes must give nullopt rather than partial text.
TEST(AssetStore, ACorruptOrTruncatedStreamGivesNothing) {
  auto good = brotli(std::string(5000, 'x') + "end");
  std::vector<unsigned char> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  std::vector<unsigned char> garbage{0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  EXPECT_EQ(zelqo::assets::brotli_decompress(good), std::string(5000, 'x') + "end");
  EXPECT_EQ(zelqo::assets::brotli_decompress(truncated), std::nullopt);
  EXPECT_EQ(zelqo::assets::brotli_decompress(garbage), std::nullopt);
  // Trailing bytes after a complete stream are not part of any file.
  auto trailing = good;
  trailing.push_back(0);
  EXPECT_EQ(zelqo::assets::brotli_decompress(trailing), std::nullopt);
}

// The type comes from the extension of the last path segment, compared without case. So
// /UPPER.HTML is HTML, while /dir.js/file has no extension in its last segment and, like the
// unknown .bin, falls back to application/octet-stream.
TEST(AssetStore, ContentTypesComeFromTheFileName) {
  struct Case {
    const char* key;
    const char* type;
  };
  for (const Case& c : std::initializer_list<Case>{{"/index.html", "text/html"},
                                                   {"/assets/main-BD1HJQo2.js", "text/javascript"},
                                                   {"/assets/src-CkgcD8r3.css", "text/css"},
                                                   {"/icons.svg", "image/svg+xml"},
                                                   {"/app-icon.png", "image/png"},
                                                   {"/assets/inter-latin-opsz-normal-BwkfbSeq.woff2", "font/woff2"},
                                                   {"/assets/x.woff", "font/woff"},
                                                   {"/third-party-licenses.txt", "text/plain"},
                                                   {"/UPPER.HTML", "text/html"},
                                                   {"/test/download.bin", "application/octet-stream"},
                                                   {"/no-extension", "application/octet-stream"},
                                                   {"/dir.js/file", "application/octet-stream"}})
    EXPECT_EQ(zelqo::assets::mime_type(c.key), c.type) << c.key;
  EXPECT_TRUE(zelqo::assets::is_html("/dock.html"));
  EXPECT_FALSE(zelqo::assets::is_html("/dock.js"));
}

}  // namespace
