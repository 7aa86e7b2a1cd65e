/*
 * Serves the embedded build files. A lookup finds a file's row in the embedder's table, and get
 * decompresses that row's Brotli stream into a fresh string on each call. resolve maps a request
 * path to a stored key, and csp_hashes joins the table's global hashes with one page's own.
 * mime_type derives a content type from the last extension of the file name, ignoring case.
 */
#include "framework/assets/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace zelqo::assets {

// Decodes through a 64 KiB buffer and appends what each round produced before looking at the
// result, so output from a NEEDS_MORE_OUTPUT round is kept. The unique_ptr frees the decoder on
// every return.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> buf;
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  for (;;) {
    std::size_t avail_out = buf.size();
    std::uint8_t* next_out = buf.data();
    auto r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    // A complete stream followed by leftover input bytes is refused too, so the span must hold
    // exactly one stream.
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return avail_in == 0 ? std::optional(std::move(out)) : std::nullopt;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or input ended before the stream did
  }
}

// lower_bound is only correct when files are sorted by key. When it misses, the linear scan still
// finds a key in an unsorted table, so a key that is truly absent costs a full scan.
const EmbeddedFile* AssetStore::find(std::string_view key) const {
  auto files = table_->files;
  auto it = std::lower_bound(files.begin(), files.end(), key,
                             [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
  if (it != files.end() && it->key == key) return &*it;
  // The generator sorts; a hand-made table may not.
  for (const auto& f : files)
    if (f.key == key) return &f;
  return nullptr;
}

std::optional<std::string> AssetStore::get(std::string_view key) const {
  const EmbeddedFile* f = find(key);
  if (!f) return std::nullopt;
  return brotli_decompress({f->data, f->size});
}

void AssetStore::iterate(const std::function<void(std::string_view, std::span<const unsigned char>)>& fn) const {
  for (const auto& f : table_->files) fn(f.key, {f.data, f.size});
}

std::vector<std::string> AssetStore::csp_hashes(std::string_view page) const {
  std::vector<std::string> out(table_->global_hashes.begin(), table_->global_hashes.end());
  for (const auto& p : table_->page_hashes)
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

// Example with only "/about/index.html" stored: "/about" is tried as is, then "/about.html", then
// "/about/index.html", which answers. Any other unknown path falls back to "/index.html" when that
// is stored.
std::optional<std::string> AssetStore::resolve(std::string_view path) const {
  std::string key(path);
  if (contains(key)) return key;
  if (contains(key + ".html")) return key + ".html";
  if (contains(key + "/index.html")) return key + "/index.html";
  if (contains("/index.html")) return std::string("/index.html");
  return std::nullopt;
}

namespace {
// Takes the text after the last dot of the last path segment. "/x/app.min.js" gives "js", while
// "/v1.2/readme" gives nothing because its dot sits in a directory name.
std::string_view extension(std::string_view key) {
  auto slash = key.rfind('/');
  auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}
}  // namespace

std::string_view mime_type(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},           {"json", "application/json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},          {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},          {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"}, {"woff2", "font/woff2"}, {"woff", "font/woff"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},           {"txt", "text/plain"},
      {"wasm", "application/wasm"}, {"map", "application/json"},   {"webmanifest", "application/manifest+json"},
      {"mp3", "audio/mpeg"},        {"m4a", "audio/mp4"},          {"mp4", "video/mp4"},
  };
  // Lowercased first, so "/LOGO.PNG" matches "png" and gives "image/png". An extension that is not
  // listed gives application/octet-stream.
  std::string ext(extension(key));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

bool is_html(std::string_view key) { return mime_type(key) == "text/html"; }

}  // namespace zelqo::assets
