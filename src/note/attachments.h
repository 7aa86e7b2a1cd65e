// Attached files: the clean-up of file names from outside, the types that may be attached, and
// the copy of a picked file into a recording's "attachments" folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "note/session.h"

namespace zelqo_desktop_lib::note {

inline constexpr std::size_t kMaxAttachments = 20;
inline constexpr std::uint64_t kMaxAttachmentBytes = 26'214'400;
inline constexpr const char* kAttachmentsFolder = "attachments";
inline constexpr const char* kAttachmentFilterName = "Files and images";
// The longest file name the file systems take: 255 bytes (NTFS counts UTF-16 units, of which a
// UTF-8 name never has more than it has bytes).
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Control characters dropped, "/", ":" and "\" as "-", white space trimmed, leading dots
// removed, trimmed again, the first 200 characters; "Download" when nothing is left.
std::string sanitize_file_name(std::string_view name);

// The content type of an extension (ASCII case ignored), or none when it may not be attached.
std::optional<std::string_view> attachment_content_type(std::string_view extension);
// The extensions of the table, for the dialog's filter.
std::vector<std::string> attachment_extensions();

// The copy's file name: the id, "-" and the cleaned name, cut where it would pass the file
// systems' 255 bytes: at a character boundary, with the name's extension kept.
std::string attachment_file_name(std::string_view id, std::string_view cleaned);

// Copies one picked file into `attachments_dir` when it qualifies (a local path with an
// extension of the table, a regular file, links followed, of 1 to 26,214,400 bytes) and gives
// the attachment that names the copy, its size the bytes copied; none when it was skipped. The
// copy is created exclusively, written whole and flushed to disk before this returns; a copy
// that could not be finished is removed.
std::optional<LocalAttachment> copy_attachment(const std::optional<std::filesystem::path>& picked,
                                               const std::filesystem::path& attachments_dir);

}  // namespace zelqo_desktop_lib::note
