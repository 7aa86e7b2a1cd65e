#include "framework/updater/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

std::string too_large(std::uint64_t limit) {
  return "the update archive could not be unpacked: it unpacks to more than " + std::to_string(limit) + " bytes";
}

// What an entry's mode keeps: no set-user-id, set-group-id or sticky bit, no group or other write.
constexpr unsigned kKeptPermissions = 0755;

}  // namespace

bool link_stays_inside(std::string_view name, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto parts = [](std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
      const auto slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      if (!part.empty() && part != ".") out.push_back(part);
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    return out;
  };
  const auto in_name = parts(name);
  if (in_name.empty()) return false;
  for (auto part : in_name)
    if (part == "..") return false;
  // The link's own folder, counted from the top of the tree.
  std::ptrdiff_t depth = static_cast<std::ptrdiff_t>(in_name.size()) - 1;
  bool gone_down = false;
  for (auto part : parts(target)) {
    if (part != "..") {
      gone_down = true;
      continue;
    }
    // ".." after a name would step back out of whatever that name (perhaps a link) leads to.
    if (gone_down || --depth < 0) return false;
  }
  return true;
}

Status<> extract_archive_here(std::uint64_t unpacked_limit) {
  // Folders that the archive does not list are made without group or other write bits too.
  zelqo_desktop_lib::platform::withhold_group_and_other_write();
  std::unique_ptr<struct archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<struct archive, WriteCloser> out(archive_write_disk_new());
  if (!in || !out) return err(std::string("the update archive could not be unpacked: out of memory"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_TIME);
  archive_write_disk_set_standard_lookup(out.get());
  if (archive_read_open_fd(in.get(), 0, 1 << 16) != ARCHIVE_OK) return err(text_of(in.get(), "open"));

  // Bytes written so far: a small archive must not fill the disk.
  std::uint64_t unpacked = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return err(text_of(in.get(), "read"));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    // The top of the tree is the staging folder itself: its mode and times stay.
    if (name.find_first_not_of("./") == std::string::npos && name.find("..") == std::string::npos) continue;
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK))
      return err("the update archive could not be unpacked (" + name + "): not a file, folder or symbolic link");
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(name, target))
        return err("the update archive could not be unpacked (" + name + "): a link that leads out of the tree");
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & kKeptPermissions);
    // The size the entry announces is refused before anything of it is written.
    if (const auto announced = archive_entry_size(entry);
        announced > 0 && static_cast<std::uint64_t>(announced) > unpacked_limit - unpacked)
      return err(too_large(unpacked_limit));
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return err(text_of(out.get(), name));
    if (archive_entry_size(entry) > 0) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const std::uint64_t before = unpacked;
      for (;;) {
        int rr = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr != ARCHIVE_OK) return err(text_of(in.get(), name));
        // A block may land past a hole: the file is as long as its furthest byte.
        const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
        if (end > unpacked_limit - before) return err(too_large(unpacked_limit));
        unpacked = std::max(unpacked, before + end);
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) return err(text_of(out.get(), name));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return err(text_of(out.get(), name));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return err(text_of(out.get(), "close"));
  return ok_unit();
}

Status<> unpack_with(const std::filesystem::path& installer, zelqo_desktop_lib::platform::PrivateFile& archive,
                     const std::filesystem::path& into, std::uint64_t unpacked_limit) {
  namespace fs = std::filesystem;
  // A new folder of our own: never one (or a link) that something else put there.
  std::error_code ec;
  if (!fs::create_directory(into, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    return err("cannot create the staging folder " + into.string() + ": " + ec.message());
  }
  // From here on a failure takes the folder and whatever was unpacked into it along.
  auto failed = [&into](std::string why) -> Status<> {
    std::error_code ignored;
    fs::remove_all(into, ignored);
    return err(std::move(why));
  };
  fs::permissions(into, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec,
                  ec);
  if (ec) return failed("cannot create the staging folder " + into.string() + ": " + ec.message());
  if (auto r = archive.rewind(); !r) return failed("cannot read the download again: " + r.error().message());
  const std::string program = installer.string();
  auto ran = zelqo_desktop_lib::platform::run_and_wait(installer, {std::string(kUnpackArgument), std::to_string(unpacked_limit)},
                                                       into, 4096, archive.handle());
  if (!ran) {
    const auto& e = ran.error();
    if (e.step == zelqo_desktop_lib::platform::RunError::Step::Pipe)
      return failed(std::string("cannot start the unpacking step: ") + e.code.message());
    return failed("cannot start the unpacking step " + program + ": " + e.code.message());
  }
  std::string said = std::move(ran->output);
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  if (!ran->succeeded) return failed(said.empty() ? std::string("the update archive could not be unpacked") : said);
  return ok_unit();
}

}  // namespace zelqo::updater
