// Segments a recording's manifest never got to list: the open one of a recording whose process
// was killed or lost its power, and one whose line did not fit on a full disk. Finalisation
// lists them before it mixes, at the offsets their files carry.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "dsp/manifest.h"
#include "framework/result.h"
#include "platform/codec.h"

namespace zelqo_desktop_lib::dsp::manifest {

// The folders the track writers fill.
inline constexpr const char* kTrackFolders[] = {"mic", "system"};

// Every segment file of a track folder ("000001.m4a", ...) that no usable line of `text` names,
// that decodes and that carries its timeline offset gets the line its writer would have
// written, in track and index order: appended to `text` (a missing manifest becomes one) and to
// the manifest file in `folder` where it can be, so that a later run finds it listed; a write
// that fails leaves the lines to this run. A manifest that cannot be read is left alone.
// Returns how many were listed.
std::size_t list_unlisted_segments(const std::filesystem::path& folder,
                                   zelqo::Result<std::string, ManifestReadError>& text,
                                   platform::audio::AudioBackend& backend);

}  // namespace zelqo_desktop_lib::dsp::manifest
