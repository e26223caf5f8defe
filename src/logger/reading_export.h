#pragma once
// A kept RC-5 reading written as a CSV or TXT file with the logger's raw clock times, and the
// suggested file name.

#include <string>
#include <string_view>

#include "analysis/export.h"
#include "core/app_error.h"
#include "core/result.h"
#include "core/time_format.h"
#include "logger/reading.h"

namespace nvs::rc5 {

// UTF-8 with BOM, CR LF, French headings without accents, ';' and decimal comma.
std::string build_rc5_csv(const Rc5Reading& reading);
// UTF-8 without BOM, LF, TAB between the columns.
std::string build_rc5_txt(const Rc5Reading& reading);
// "RC5_{serial stem or logger}_{today}.{extension}".
std::string rc5_export_name(const Rc5Reading& reading, CivilDate today, std::string_view extension);

// "Format d'export inconnu …" unless `format` is exactly "csv" or "txt".
Result<analysis::ExportDocument, AppError> build_rc5_export_document(const Rc5Reading& reading,
                                                                     std::string_view format, CivilDate today);

inline constexpr std::string_view kReadingGoneMessage =
    "La lecture à exporter n'est plus en mémoire. Relisez le logger, puis réessayez l'export.";

}  // namespace nvs::rc5
