#include "files/save_file.h"
#include "base/hex.h"

#include <cerrno>

#include "base/utf8.h"
#include "framework/app.h"
#include "note/attachments.h"
#include "platform/durable_files.h"

namespace zelqo_desktop_lib::files {

namespace {

// Tab and visible ASCII only.
bool usable_header_text(const std::string& v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

std::string percent_decode(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      const int hi = zelqo::hex_value(v[i + 1]), lo = zelqo::hex_value(v[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(v[i]);
  }
  return out;
}

CommandResult fail(const char* code) { return zelqo::err(json(code)); }

}  // namespace

std::string suggested_file_name(const std::map<std::string, std::string>& headers) {
  auto it = headers.find(kFileNameHeader);
  if (it == headers.end() || !usable_header_text(it->second)) return "Download";
  return note::sanitize_file_name(zelqo::utf8::lossy(percent_decode(it->second)));
}

CommandResult save_file(zelqo::App& app, const CommandArgs& args) {
  if (!args.body || args.body->bytes.empty() || args.body->bytes.size() > kMaxSaveBytes) return fail("invalid");
  zelqo::SaveFileDialog dialog;
  dialog.file_name = suggested_file_name(args.body->headers);
  auto chosen = app.host().pick_save_location(args.window, dialog);
  if (!chosen) return json(false);
  if (!chosen->path) return fail("invalid");
  // Creates the file or replaces its contents; true means the bytes are on disk.
  if (!platform::write_whole_file(*chosen->path, args.body->bytes, platform::CreateMode::Truncate, false))
    return fail("write");
  (void)app.host().reveal_file(*chosen->path);
  return json(true);
}

zelqo::CommandList commands() { return {{"save_file", save_file}}; }

}  // namespace zelqo_desktop_lib::files
