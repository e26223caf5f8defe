#pragma once
// Saving an export document where the user chooses, through the shell's save dialog.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/result.h"

namespace nvs::analysis {

// Shows a save dialog with the proposed file name and waits: the chosen path (or file URL), none
// when cancelled, or the description of a dialog that could not run.
using SaveDialogFn = std::function<Result<std::optional<std::string>, std::string>(const std::string& suggested_name)>;

// A chosen path or "file:" URL as a local path; the English failure text otherwise.
Result<std::string, std::string> local_path_of_choice(std::string_view chosen);

// Writes `content` to a temporary file beside `path`, then renames it over `path`: a failed write
// leaves an existing file as it was. The failure is the system's, described in French.
Result<void, IoError> replace_file_contents(const std::string& path, std::string_view content);

// Asks for the target, writes the document, answers the chosen path; none when cancelled. A full disk
// answers the full-disk sentence.
Result<std::optional<std::string>, AppError> save_export_file(std::string_view content,
                                                              const std::string& suggested_name,
                                                              const SaveDialogFn& dialog);

}  // namespace nvs::analysis
