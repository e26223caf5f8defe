#pragma once
// The ZIP archive of a workbook, over bytes in memory: its parts found by name, inflated in chunks
// and read by expat as they come, each part and the whole workbook held to their caps as the bytes
// come out (never on the archive's own claims).

#include <zip.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"
#include "xlsx/xlsx_reader.h"
#include "xlsx/xml_part.h"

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
class PartStream : public ByteSource {
 public:
  // `count_total`: the bytes count towards the workbook's total (false when a part is read again).
  PartStream(Archive& archive, std::string name, zip_uint64_t index, bool count_total);
  PartStream(const PartStream&) = delete;
  PartStream& operator=(const PartStream&) = delete;
  ~PartStream() override;

  std::int64_t read(char* buf, std::size_t n) override;
  // Reads on to the end, so that damaged compressed data is told by the archive.
  void drain();
  // Set once the archive failed or a cap was reached.
  const std::optional<XlsxError>& error() const { return error_; }

 private:
  std::int64_t stop(XlsxError e);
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

// The parser's refusal of part `part`, described.
XlsxError part_failure(const std::string& part, const XmlProblem& problem);

// Reads part `name` to its end: the stream's failure first, then the parser's. The part is read to
// its end after any refusal, so that the archive's own verdict (damaged data, a cap) comes first
// wherever the chunks were cut.
Result<void, XlsxError> read_part(Archive& archive, const std::string& name, zip_uint64_t index,
                                  bool count_total, XmlSink& sink);

// Reads part `name` to its end, handing every event to `visit(event)` until `found` holds a
// failure. Answers false when the archive has no such part; the first failure told is the
// archive's, then the XML's, then the one in `found`. When `*stop` turns true, the reading ends
// there. `count_total`: as for PartStream.
template <class Visit>
Result<bool, XlsxError> walk_part(Archive& archive, const std::string& name, bool count_total,
                                  std::optional<XlsxError>& found, Visit&& visit,
                                  const bool* stop = nullptr) {
  class Sink final : public XmlSink {
   public:
    Sink(Visit& v, std::optional<XlsxError>& f, const bool* s) : visit_(v), found_(f), stop_(s) {}
    void on(const XmlEvent& e) override { visit_(e); }
    bool halted() const override { return failed() || (stop_ && *stop_); }
    bool failed() const override { return found_.has_value(); }

   private:
    Visit& visit_;
    std::optional<XlsxError>& found_;
    const bool* stop_;
  };
  const auto index = archive.locate(name);
  if (!index) return false;
  Sink sink(visit, found, stop);
  NVS_TRY(read_part(archive, name, *index, count_total, sink));
  if (found) return err(std::move(*found));
  return true;
}

}  // namespace nvs::xlsx
