#include "files/save_file.h"
#include "base/hex.h"

#include <cerrno>

#include "base/utf8.h"
#include "framework/app.h"
#include "framework/async.h"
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

zelqo::Task<CommandResult> save_file(zelqo::App& app, const CommandArgs& args) {
  if (!args.body || args.body->bytes.empty() || args.body->bytes.size() > kMaxSaveBytes) co_return fail("invalid");
  zelqo::SaveFileDialog dialog;
  dialog.file_name = suggested_file_name(args.body->headers);
  // The dialog's wait holds no thread; the bytes stay in the call meanwhile.
  auto chosen = co_await zelqo::on_completion<std::optional<zelqo::ChosenFile>>(
      [&app, &args, &dialog](zelqo::WindowHost::SaveLocationPicked done) {
        app.host().pick_save_location(args.window, dialog, std::move(done));
      });
  if (!chosen) co_return CommandResult(json(false));
  if (!chosen->path) co_return fail("invalid");
  const std::filesystem::path path = *chosen->path;
  // Creates the file or replaces it whole: a failed write leaves the file that was there and no
  // partial one. True means the bytes are on disk. The file manager may be slow to answer too.
  const bool saved = co_await zelqo::offload(&app.runtime(), [&app, &args, &path] {
    platform::Replacement how;
    how.chosen = true;
    if (!platform::replace_file(path, args.body->bytes, how)) return false;
    (void)app.host().reveal_file(path);
    return true;
  });
  if (!saved) co_return fail("write");
  co_return CommandResult(json(true));
}

zelqo::CommandList commands() { return {{"save_file", zelqo::AsyncCommandBody(save_file)}}; }

}  // namespace zelqo_desktop_lib::files
