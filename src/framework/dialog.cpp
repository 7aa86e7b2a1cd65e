/*
 * Converts a location string from a dialog into a local path when it names one, and builds a
 * percent-encoded file URI from an absolute path. The output of file_uri parses back here to the
 * same path, since '%', '?' and '#' are always escaped.
 */
#include "framework/dialog.h"
#include "base/hex.h"

#include <cctype>
#include <string_view>

namespace zelqo {

ChosenFile chosen_file_from_text(const std::string& text) {
  ChosenFile out{std::nullopt, text};
  std::string_view v = text;
  if (!v.empty() && v.front() == '/') {
    out.path = std::filesystem::path(text);
    return out;
  }
  constexpr std::string_view kFile = "file://";
  if (v.substr(0, kFile.size()) != kFile) return out;
  v.remove_prefix(kFile.size());
  if (v.substr(0, 9) == "localhost") v.remove_prefix(9);
  if (v.empty() || v.front() != '/' || v.find_first_of("?#") != std::string_view::npos) return out;
  std::string path;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // "/a%2" has too few characters after '%', so it falls to the refusing branch.
    if (v[i] == '%' && i + 2 < v.size()) {
      int hi = hex_value(v[i + 1]), lo = hex_value(v[i + 2]);
      if (hi < 0 || lo < 0) return out;
      char byte = static_cast<char>(hi * 16 + lo);
      if (byte == '\0') return out;
      path.push_back(byte);
      i += 2;
    } else if (v[i] == '%') {
      return out;
    } else {
      path.push_back(v[i]);
    }
  }
  out.path = std::filesystem::path(path);
  return out;
}

std::string file_uri(const std::filesystem::path& absolute) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute.string()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace zelqo
