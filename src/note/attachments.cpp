/*
 * Cleans file names that come from outside and decides which extensions may be attached and with
 * what content type. It also copies a picked file into an attachments folder under a name built
 * from a fresh id. copy_attachment runs the whole path: it checks the path and extension against
 * kTypes, reads the file under a size cap, cleans its name, builds the copy's name with
 * attachment_file_name, writes the bytes, and then describes what was written in a
 * LocalAttachment. The single table kTypes serves both the content-type lookup and the dialog's
 * extension list.
 */
#include "note/attachments.h"

#include <array>
#include <utility>

#include "base/utf8.h"
#include "note/session_store.h"
#include "platform/durable_files.h"

namespace zelqo_desktop_lib::note {

namespace fs = std::filesystem;

namespace {

// Extensions are stored lower-case and without the dot, because attachment_content_type lowers its
// argument before comparing. The 13 in the array type must grow with every row added.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTypes = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
}};

// Counted in characters, not bytes; the byte limit of the copy's name is applied later by
// attachment_file_name.
constexpr std::size_t kMaxNameChars = 200;

// Works on decoded code points: the C0 controls, DEL and the C1 range U+0080 to U+009F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::u32string kept;
  for (char32_t c : zelqo::utf8::decode(name)) {
    if (is_control(c)) continue;
    // Path separators become "-" so the kept name can never be read as a directory or drive part
    // of a path.
    if (c == U'/' || c == U':' || c == U'\\') c = U'-';
    kept.push_back(c);
  }
  std::string text(zelqo::utf8::trim(zelqo::utf8::encode(kept)));
  // Stripping leading dots keeps the name from being hidden, "." or "..". All-dot text such as
  // "..." finds no other character (npos) and is erased whole.
  const std::size_t dots = text.find_first_not_of('.');
  text.erase(0, dots == std::string::npos ? text.size() : dots);
  // Trims a second time because removing the dots can expose spaces, e.g. ". notes.txt" becomes "
  // notes.txt" and then "notes.txt".
  text = std::string(zelqo::utf8::first_chars(zelqo::utf8::trim(text), kMaxNameChars));
  return text.empty() ? std::string("Download") : text;
}

std::optional<std::string_view> attachment_content_type(std::string_view extension) {
  std::string lower(extension);
  // Lowers ASCII only, so "PNG" matches "png". Non-ASCII bytes stay as they are and never match a
  // row.
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [ext, type] : kTypes)
    if (ext == lower) return type;
  return std::nullopt;
}

std::vector<std::string> attachment_extensions() {
  std::vector<std::string> out;
  for (const auto& t : kTypes) out.emplace_back(t.first);
  return out;
}

std::string attachment_file_name(std::string_view id, std::string_view cleaned) {
  std::string file = std::string(id) + "-";
  // The bytes left for the cleaned name after "id-". With a 36-character id the prefix is 37
  // bytes, leaving 218.
  const std::size_t room = kMaxFileNameBytes > file.size() ? kMaxFileNameBytes - file.size() : 0;
  if (cleaned.size() <= room) return file + std::string(cleaned);
  std::string_view extension;
  // The extension is kept apart only when it is not the whole name (dot > 0) and fits in half the
  // room. With a room of 218 that is up to 109 bytes, dot included. Otherwise the whole name is
  // cut as the stem.
  if (const auto dot = cleaned.rfind('.'); dot != std::string_view::npos && dot > 0 && cleaned.size() - dot <= room / 2)
    extension = cleaned.substr(dot);
  const std::string_view stem = cleaned.substr(0, cleaned.size() - extension.size());
  // The longest run of whole characters that leaves room for the extension.
  std::size_t end = 0;
  // Steps over whole UTF-8 sequences, so the cut never splits a character.
  while (end < stem.size()) {
    const std::size_t next = end + zelqo::utf8::decode_at(stem, end).size;
    if (next + extension.size() > room) break;
    end = next;
  }
  return file + std::string(stem.substr(0, end)) + std::string(extension);
}

std::optional<LocalAttachment> copy_attachment(const std::optional<fs::path>& picked, const fs::path& attachments_dir) {
  // Only absolute paths are taken; a relative one would depend on the current directory.
  if (!picked || !picked->is_absolute()) return std::nullopt;
  const fs::path& path = *picked;
  const std::string ext = path.extension().string();
  // The extension includes its dot, so a size under 2 means there is no extension or only a bare
  // ".".
  if (ext.size() < 2 || !zelqo::utf8::is_valid(ext)) return std::nullopt;
  const auto type = attachment_content_type(std::string_view(ext).substr(1));
  if (!type) return std::nullopt;
  // One opening gives the size and the bytes: a file that grows or is swapped after it was
  // checked is copied as it is read, never past the limit.
  auto read = platform::read_regular_file(path, kMaxAttachmentBytes);
  // A file that is empty when opened or yields no bytes is skipped.
  if (!read || read->size_when_opened == 0 || read->bytes.empty()) return std::nullopt;
  const std::string& bytes = read->bytes;

  const std::string file_name = path.filename().string();
  // A file name that is not UTF-8 is replaced by "Attachment" rather than carried into the JSON
  // record.
  const std::string cleaned =
      sanitize_file_name(zelqo::utf8::is_valid(file_name) ? file_name : std::string("Attachment"));
  const std::string id = new_uuid();
  const std::string copy_name = attachment_file_name(id, cleaned);
  // Created exclusively; a partial copy is no attachment and is removed.
  if (!platform::write_whole_file(attachments_dir / copy_name, bytes, platform::CreateMode::Exclusive, true))
    return std::nullopt;

  LocalAttachment a;
  a.id = id;
  a.name = cleaned;
  a.file = copy_name;
  // The size recorded is the bytes actually written, not the size the file had when opened.
  a.size_bytes = bytes.size();
  a.content_type = std::string(*type);
  return a;
}

}  // namespace zelqo_desktop_lib::note
