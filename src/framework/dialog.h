// The dialog plugin's requests and answers (the native open-files and save-file dialogs), shared
// by the window hosts. A host runs a dialog parented to the calling window and blocks the
// calling thread until the person closes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelqo {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenFilesDialog {
  bool multiple = true;
  std::vector<FileFilter> filters;
};

struct SaveFileDialog {
  std::string file_name;  // the suggested name
};

// A location the person chose: its local path when it has one, and its text as the dialog gave it.
struct ChosenFile {
  std::optional<std::filesystem::path> path;
  std::string location;
};

// A location as text: an absolute path is local; a "file://" URI of the local host is its path;
// anything else has no local path.
ChosenFile chosen_file_from_text(const std::string& text);
// "file://" and the absolute path, every byte outside the unreserved characters and "/"
// percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace zelqo
