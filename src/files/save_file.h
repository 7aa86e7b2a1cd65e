// File saving: the pages hand over a file's bytes and a suggested name, the person picks where
// it goes in the save dialog, and the saved file is shown in the file manager.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "framework/async.h"
#include "framework/commands.h"

namespace zelqo_desktop_lib::files {

using zelqo::CommandArgs;
using zelqo::CommandResult;
using json = zelqo::json;

inline constexpr std::size_t kMaxSaveBytes = 209'715'200;
inline constexpr const char* kFileNameHeader = "x-zelqo-file-name";

// The suggested name from the request headers: the header's percent-decoded value read as UTF-8
// (invalid sequences replaced) and cleaned; "Download" without a usable header.
std::string suggested_file_name(const std::map<std::string, std::string>& headers);

// save_file: true when written, false when cancelled; the error "invalid" or "write". Suspends
// while the dialog is open.
zelqo::Task<CommandResult> save_file(zelqo::App& app, const CommandArgs& args);

zelqo::CommandList commands();

}  // namespace zelqo_desktop_lib::files
