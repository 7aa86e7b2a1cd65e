// Unpacking an update archive (a gzip tarball) with libarchive's secure extraction: no ".." in a
// path, no absolute path, nothing written through a symbolic link. Any entry refused refuses
// the whole archive.
#pragma once

#include <filesystem>

#include "framework/result.h"

namespace zelqo::updater {

// Into the current folder. libarchive's checks work on the names as the archive gives them and
// resolve them from the current folder, so this runs in a process of its own (the installer's
// "--unpack" step) whose working folder is the staging folder: the program's threads keep
// their working folder.
Status<> extract_archive_here(const std::filesystem::path& archive);

// Runs `installer --unpack ARCHIVE` in `into` (created when missing) and waits for it; the error
// is the step's own text.
Status<> unpack_with(const std::filesystem::path& installer, const std::filesystem::path& archive,
                     const std::filesystem::path& into);

}  // namespace zelqo::updater
