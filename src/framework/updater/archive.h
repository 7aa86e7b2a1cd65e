// Unpacking an update archive (a gzip tarball) with libarchive's secure extraction: no ".." in a
// path, no absolute path, nothing written through a symbolic link. Only regular files, folders
// and symbolic links that stay inside the tree are unpacked; no set-user-id, set-group-id,
// sticky, group or other write bit is ever set, and the "." entry leaves the staging folder as it
// is. Any entry refused, or more unpacked bytes than the limit, refuses the whole archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "framework/result.h"
#include "platform/private_file.h"

namespace zelqo::updater {

// The most bytes an update archive may unpack to (a copy of the program is a few hundred MiB).
inline constexpr std::uint64_t kUnpackedLimit = 1ull << 30;
// The installer's argument that runs the unpacking step; the limit in bytes follows it.
inline constexpr std::string_view kUnpackArgument = "--unpack";

// Whether a symbolic link named `name` (a path inside the archive) pointing at `target` stays
// inside the tree: a relative target that goes up only at its start, and no higher than the
// archive's top.
bool link_stays_inside(std::string_view name, std::string_view target);

// The archive on standard input into the current folder. libarchive's checks work on the names
// as the archive gives them and resolve them from the current folder, so this runs in a process
// of its own (the installer's "--unpack" step) whose working folder is the staging folder: the
// program's threads keep their working folder. It stops once more than `unpacked_limit` bytes
// would be written.
Status<> extract_archive_here(std::uint64_t unpacked_limit);

// Creates `into` (a new folder: nothing may be there) and runs `installer --unpack LIMIT` in it
// with `archive` from its start as its standard input, and waits for it; the error is the step's
// own text, and a failure leaves no `into` behind. The archive is read through the open file,
// never by its path again.
Status<> unpack_with(const std::filesystem::path& installer, zelqo_desktop_lib::platform::PrivateFile& archive,
                     const std::filesystem::path& into, std::uint64_t unpacked_limit = kUnpackedLimit);

}  // namespace zelqo::updater
