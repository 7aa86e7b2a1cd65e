#include "framework/updater/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/process_control.h"

namespace zelqo::updater {

namespace {

struct ReadCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

std::string text_of(struct archive* a, const std::string& what) {
  const char* e = archive_error_string(a);
  return "the update archive could not be unpacked (" + what + "): " + (e ? e : "unknown error");
}

}  // namespace

Status<> extract_archive_here(const std::filesystem::path& archive) {
  std::unique_ptr<struct archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<struct archive, WriteCloser> out(archive_write_disk_new());
  if (!in || !out) return err(std::string("the update archive could not be unpacked: out of memory"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_TIME);
  archive_write_disk_set_standard_lookup(out.get());
  if (archive_read_open_filename(in.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK) return err(text_of(in.get(), "open"));

  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return err(text_of(in.get(), "read"));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return err(text_of(out.get(), name));
    if (archive_entry_size(entry) > 0) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int rr = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr != ARCHIVE_OK) return err(text_of(in.get(), name));
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) return err(text_of(out.get(), name));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return err(text_of(out.get(), name));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return err(text_of(out.get(), "close"));
  return ok_unit();
}

Status<> unpack_with(const std::filesystem::path& installer, const std::filesystem::path& archive,
                     const std::filesystem::path& into) {
  std::error_code ec;
  std::filesystem::create_directories(into, ec);
  if (ec) return err("cannot create the staging folder " + into.string() + ": " + ec.message());
  const std::string program = installer.string();
  auto ran = zelqo_desktop_lib::platform::run_and_wait(
      installer, {"--unpack", std::filesystem::absolute(archive).string()}, into, 4096);
  if (!ran) {
    const auto& e = ran.error();
    if (e.step == zelqo_desktop_lib::platform::RunError::Step::Pipe)
      return err(std::string("cannot start the unpacking step: ") + e.code.message());
    return err("cannot start the unpacking step " + program + ": " + e.code.message());
  }
  std::string said = std::move(ran->output);
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  if (!ran->succeeded) return err(said.empty() ? std::string("the update archive could not be unpacked") : said);
  return ok_unit();
}

}  // namespace zelqo::updater
