#pragma once
// One worksheet part read into a dense range. The cells go straight into the range the sheet
// claims (<dimension>) when it holds them all, else into a compact log that is laid out once the
// range is known; the range, its texts and the log are held to the workbook's memory budget.

#include <string>
#include <vector>

#include "core/result.h"
#include "xlsx/archive.h"
#include "xlsx/budget.h"
#include "xlsx/strings.h"
#include "xlsx/xlsx_reader.h"

namespace nvs::xlsx {

// What a sheet's cells need from their workbook.
struct SheetContext {
  Archive& archive;
  const Limits& limits;
  HeldMemory& memory;
  const SharedStrings& shared;
  const std::vector<NumberFormat>& formats;  // by cell format: what its numbers show
  bool date1904;
};

Result<Range, XlsxError> read_sheet_part(const SheetContext& context, const std::string& part,
                                         const std::string& sheet_name);

}  // namespace nvs::xlsx
