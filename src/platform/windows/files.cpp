/*
 * Fills the platform layer's file, folder, stream and page-memory calls for Windows with answers
 * that report no support: most fail with not_available_code() or windows::kNotAvailable, and a few
 * give a neutral value. The OpenFile members keep only the handle's bookkeeping, so a moved-from
 * or closed object reads as not open while every read, write and sync fails. A second block of the
 * same namespace does the same for register_url_scheme and the application folders.
 */
#include "platform/durable_files.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/private_file.h"
#include "platform/streams.h"
#include "platform/windows/unavailable.h"

namespace zelqo_desktop_lib::platform {

using windows::not_available_code;

zelqo::Status<FileError> replace_file(const std::filesystem::path&, std::string_view, const Replacement&) {
  // The reported step is Create, so a logged FileError puts the failure at the replacement's first
  // step.
  return zelqo::err(FileError{FileStep::Create, not_available_code()});
}

zelqo::Status<FileError> write_whole_file(const std::filesystem::path&, std::string_view, CreateMode, bool,
                                          FileAccess) {
  return zelqo::err(FileError{FileStep::Create, not_available_code()});
}

zelqo::Status<std::error_code> create_private_folders(const std::filesystem::path&) {
  return zelqo::err(not_available_code());
}
// The known folders lie in the person's own profile.
zelqo::Status<> check_own_folder(const std::filesystem::path&) { return zelqo::ok_unit(); }
zelqo::Status<> make_private_folder(const std::filesystem::path&) {
  return zelqo::err(std::string(windows::kNotAvailable));
}

zelqo::Status<std::error_code> sync_file(const std::filesystem::path&) { return zelqo::err(not_available_code()); }
zelqo::Status<std::error_code> sync_folder(const std::filesystem::path&) { return zelqo::err(not_available_code()); }

zelqo::Status<std::error_code> check_readable_file(const std::filesystem::path&) {
  return zelqo::err(not_available_code());
}

zelqo::Result<RegularFile, std::error_code> read_regular_file(const std::filesystem::path&, std::size_t) {
  return zelqo::err(not_available_code());
}

// The new object takes the handle and the source is left at -1, so is_open() on the source answers
// false and only one object holds the value.
OpenFile::OpenFile(OpenFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
// Nothing is closed here; the destructor and close() close nothing in this backend either.
OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  handle_ = other.handle_;
  other.handle_ = -1;
  return *this;
}
OpenFile::~OpenFile() = default;
zelqo::Status<std::error_code> OpenFile::write_all(std::string_view) { return zelqo::err(not_available_code()); }
zelqo::Status<std::error_code> OpenFile::sync() { return zelqo::err(not_available_code()); }
zelqo::Result<std::uint64_t, std::error_code> OpenFile::size() const { return zelqo::err(not_available_code()); }
// Only sets the handle to -1 and reports success, so is_open() answers false afterwards.
zelqo::Status<std::error_code> OpenFile::close() {
  handle_ = -1;
  return zelqo::ok_unit();
}

zelqo::Result<OutputFile, std::error_code> OutputFile::create(const std::filesystem::path&, Mode, FileAccess) {
  return zelqo::err(not_available_code());
}
zelqo::Status<std::error_code> OutputFile::truncate(std::uint64_t) { return zelqo::err(not_available_code()); }
zelqo::Status<std::error_code> OutputFile::seek(std::uint64_t) { return zelqo::err(not_available_code()); }

zelqo::Result<PrivateFile, std::error_code> PrivateFile::create_new(const std::filesystem::path&) {
  return zelqo::err(not_available_code());
}
zelqo::Status<std::error_code> PrivateFile::read_from_start(const std::function<void(std::string_view)>&) {
  return zelqo::err(not_available_code());
}
zelqo::Status<std::error_code> PrivateFile::rewind() { return zelqo::err(not_available_code()); }

zelqo::Status<> reveal_in_file_manager(const std::filesystem::path&) {
  return zelqo::err(std::string(windows::kNotAvailable));
}

// nullptr is the header's answer when no memory is available; unmap_pages takes any pointer and
// does nothing.
void* map_pages(std::size_t) { return nullptr; }
void unmap_pages(void*, std::size_t) {}

// -1 is read_available's error answer, and wait_readable answers true as the header gives for an
// error, so a caller that waits and then reads learns of the failure at once instead of after the
// timeout.
long read_available(std::FILE*, char*, std::size_t) { return -1; }
bool wait_readable(std::FILE*, std::chrono::milliseconds) { return true; }

}  // namespace zelqo_desktop_lib::platform

#include "platform/app_paths.h"
#include "platform/url_scheme.h"

namespace zelqo_desktop_lib::platform {

zelqo::Status<> register_url_scheme(const std::filesystem::path&) {
  return zelqo::err(std::string(windows::kNotAvailable));
}

// The known folders come with the backend.
std::filesystem::path app_data_folder(std::string_view) { return {}; }
// Each folder function gives an empty path, and a name joined onto it with std::filesystem stays a
// relative path.
std::filesystem::path app_cache_folder(std::string_view) { return {}; }
std::filesystem::path app_state_folder(std::string_view) { return {}; }
std::filesystem::path app_log_folder(std::string_view) { return {}; }
std::filesystem::path running_executable() { return {}; }

}  // namespace zelqo_desktop_lib::platform
