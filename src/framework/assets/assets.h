// The asset store: the pages' built files, embedded at build time as Brotli streams, decompressed
// per request. Keys are absolute URL paths ("/index.html"); lookups compare bytes exactly.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelqo::assets {

// The asset protocol: pages load from zelqo://localhost/...; the http form of the same origin is
// http://zelqo.localhost/...
inline constexpr std::string_view kScheme = "zelqo";
inline constexpr std::string_view kSchemeHost = "localhost";
inline constexpr std::string_view kHttpHost = "zelqo.localhost";

// The origins of the two forms ("zelqo://localhost", "http://zelqo.localhost").
inline std::string scheme_origin() { return std::string(kScheme) + "://" + std::string(kSchemeHost); }
inline std::string http_origin() { return "http://" + std::string(kHttpHost); }

struct EmbeddedFile {
  std::string_view key;               // "/assets/main.js"
  const unsigned char* data;          // Brotli stream
  std::size_t size;
};

struct PageHashes {
  std::string_view page;              // "/index.html"
  std::span<const std::string_view> hashes;
};

// The table the embedder generates: files sorted by key, the "'sha256-…'" source of every
// JavaScript file, and each page's own hashes.
struct EmbeddedTable {
  std::span<const EmbeddedFile> files;
  std::span<const std::string_view> global_hashes;
  std::span<const PageHashes> page_hashes;
};

// The program's own table (generated from dist/ at build time).
const EmbeddedTable& embedded_table();

class AssetStore {
 public:
  explicit AssetStore(const EmbeddedTable& table) : table_(&table) {}

  // Nothing to prepare: the table is static data.
  void setup() const {}
  // The decompressed bytes of the key, or nothing when the key is not in the table (or its
  // stream is corrupt).
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Every key with its stored (still compressed) bytes; nothing is copied.
  void iterate(const std::function<void(std::string_view key, std::span<const unsigned char> stored)>& fn) const;
  // The global hashes followed by the page's own.
  std::vector<std::string> csp_hashes(std::string_view page) const;
  // The key that answers a request path: the path itself, then with ".html", then with
  // "/index.html", then "/index.html"; nothing when none is stored.
  std::optional<std::string> resolve(std::string_view path) const;
  std::size_t size() const { return table_->files.size(); }

 private:
  const EmbeddedFile* find(std::string_view key) const;
  const EmbeddedTable* table_;
};

// The content type that a file name gives ("text/html", "text/javascript", ...).
std::string_view mime_type(std::string_view key);
// True for the types a page is served as (its answer carries the policy header).
bool is_html(std::string_view key);

// RFC 7932 decoding of a whole stream; nothing when it is corrupt or truncated.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

}  // namespace zelqo::assets
