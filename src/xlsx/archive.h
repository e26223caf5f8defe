#pragma once
// The ZIP archive of a workbook, over bytes in memory: its parts found by name and inflated in
// chunks, each part and the whole workbook held to their caps as the bytes come out (never on the
// archive's own claims).

#include <zip.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"
#include "xlsx/xlsx_reader.h"
#include "xlsx/xml_pull.h"

namespace nvs::xlsx {

class Archive {
 public:
  static Result<Archive, XlsxError> open(std::span<const std::uint8_t> bytes, const Limits& limits);
  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  // The entry of a part (names compared without regard to case), none when there is none.
  std::optional<zip_uint64_t> locate(const std::string& name) const;
  const Limits& limits() const { return limits_; }
  std::uint64_t& inflated() { return inflated_; }
  zip_t* zip() const { return zip_; }

 private:
  Archive() = default;
  zip_t* zip_ = nullptr;
  Limits limits_;
  std::uint64_t inflated_ = 0;  // bytes inflated from the workbook so far, counted once a part
};

// One part's inflated bytes, chunk after chunk.
class PartStream : public ChunkSource {
 public:
  // `count_total`: the bytes count towards the workbook's total (false when a part is read again).
  PartStream(Archive& archive, std::string name, zip_uint64_t index, bool count_total);
  PartStream(const PartStream&) = delete;
  PartStream& operator=(const PartStream&) = delete;
  ~PartStream() override;

  bool append_next(std::string& out) override;
  // Set once the archive failed or a cap was reached.
  const std::optional<XlsxError>& error() const { return error_; }

 private:
  bool stop(XlsxError e);
  Archive& archive_;
  std::string name_;
  zip_file_t* file_ = nullptr;
  bool count_total_;
  std::uint64_t read_ = 0;
  std::optional<XlsxError> error_;
};

// "« name »", the way parts are named in descriptions.
std::string quoted(std::string_view part);
// "32 Mio", or "N octets" when not a whole number of mebibytes.
std::string mib(std::uint64_t bytes);

}  // namespace nvs::xlsx
