/*
 * Registers the program as the handler of hollarn links on a Linux desktop. desktop_entry_text
 * builds an entry whose Exec line runs the given executable with the link as its argument, and
 * register_url_scheme writes it under the user's data directory only when the file's content
 * differs. It then asks GIO to make that entry the default for the scheme type, which needs the
 * file in place first. Every failure comes back as a text error in a Status.
 */
#include "platform/linux/url_scheme/scheme_registration.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/durable_files.h"
#include "platform/url_scheme.h"

namespace zelqo_desktop_lib::platform::desktop_entry {
namespace {

// One argument of an Exec line, quoted when it holds a reserved character.
std::string exec_argument(const std::string& arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  // An empty argument is quoted too, so it still counts as an argument.
  const bool quote = arg.find_first_of(kReserved) != std::string::npos || arg.empty();
  if (quote) out.push_back('"');
  for (char c : arg) {
    // Inside double quotes these four characters take a backslash, e.g. a$b becomes "a\$b".
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    // Percent signs are doubled whether or not the argument is quoted.
    if (c == '%') out.push_back('%');  // a literal percent sign is "%%"
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

// The value escaping of a desktop entry's string values.
std::string entry_value(const std::string& v) {
  std::string out;
  for (char c : v) {
    // Applied on top of exec_argument's output, so "a\$b" is stored as "a\\$b".
    if (c == '\\') out += "\\\\";
    else out.push_back(c);
  }
  return out;
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

zelqo::Status<> write_durably(const std::filesystem::path& target, const std::string& bytes) {
  // Only a label for the error text, never a path that gets opened.
  const auto tmp = "a temporary file beside " + target.string();
  // The desktop reads the entry, whoever runs it.
  platform::Replacement how;
  how.access = platform::FileAccess::Shared;
  auto written = platform::replace_file(target, bytes, how);
  if (written) return zelqo::ok_unit();
  const auto& e = written.error();
  // Any step other than Create, Write or Flush is reported as the rename.
  const char* verb = e.step == platform::FileStep::Create  ? "cannot create "
                     : e.step == platform::FileStep::Write ? "cannot write "
                     : e.step == platform::FileStep::Flush ? "cannot flush "
                                                           : "cannot rename ";
  return zelqo::err(verb + tmp + ": " + errno_text(e.code.value()));
}

constexpr const char* kSchemeType = "x-scheme-handler/hollarn";

zelqo::Status<> make_default_handler() {
  // When the entry is already the default, nothing is changed; a null id is compared as an empty
  // string.
  GAppInfo* current = g_app_info_get_default_for_type(kSchemeType, FALSE);
  const bool already = current && std::strcmp(g_app_info_get_id(current) ? g_app_info_get_id(current) : "",
                                               kDesktopFileName) == 0;
  if (current) g_object_unref(current);
  if (already) return zelqo::ok_unit();
  // Looks the entry up by its id, so the file must already be written.
  GDesktopAppInfo* info = g_desktop_app_info_new(kDesktopFileName);
  if (!info) return zelqo::err(std::string("the desktop entry was written but cannot be loaded"));
  GError* e = nullptr;
  const gboolean ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), kSchemeType, &e);
  g_object_unref(info);
  if (!ok) {
    std::string why = e && e->message ? e->message : "unknown error";
    if (e) g_error_free(e);
    return zelqo::err("cannot make the program the handler of hollarn links: " + why);
  }
  return zelqo::ok_unit();
}

}  // namespace

std::filesystem::path desktop_file_path() {
  std::filesystem::path data;
  // XDG_DATA_HOME counts only when it is set, non-empty and absolute; otherwise HOME/.local/share
  // is used, or /.local/share when HOME is missing.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && std::filesystem::path(x).is_absolute()) {
    data = x;
  } else {
    const char* home = std::getenv("HOME");
    data = std::filesystem::path(home && *home ? home : "/") / ".local" / "share";
  }
  return data / "applications" / kDesktopFileName;
}

std::string desktop_entry_text(const std::filesystem::path& executable) {
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Zelqo\n";
  text += "Exec=" + entry_value(exec_argument(executable.string())) + " %u\n";
  text += "MimeType=x-scheme-handler/hollarn;\n";
  return text;
}

zelqo::Status<> register_url_scheme(const std::filesystem::path& executable) {
  const std::string exe = executable.string();
  if (exe.empty() || !executable.is_absolute())
    return zelqo::err(std::string("the executable's path is not absolute"));
  // A line break would end the Exec line early, so such paths are refused.
  if (exe.find_first_of("\n\r") != std::string::npos)
    return zelqo::err(std::string("the executable's path cannot be written into a desktop entry"));

  const auto target = desktop_file_path();
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return zelqo::err("cannot create " + target.parent_path().string() + ": " + ec.message());

  const std::string text = desktop_entry_text(executable);
  bool same = false;
  {
    // A missing or unreadable file counts as different and gets rewritten.
    std::ifstream in(target, std::ios::binary);
    if (in) {
      std::ostringstream current;
      current << in.rdbuf();
      same = current.str() == text;
    }
  }
  if (!same) {
    auto written = write_durably(target, text);
    if (!written) return written;
  }
  // Runs even when the file was unchanged, so a handler the user switched away is set back.
  return make_default_handler();
}

std::filesystem::path current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link yields an empty path, which register_url_scheme refuses as not absolute.
  return ec ? std::filesystem::path() : p;
}

}  // namespace zelqo_desktop_lib::platform::desktop_entry

namespace zelqo_desktop_lib::platform {

zelqo::Status<> register_url_scheme(const std::filesystem::path& executable) {
  return desktop_entry::register_url_scheme(executable);
}

}  // namespace zelqo_desktop_lib::platform
