#pragma once
// Measurement rows kept for undo in a compact byte form: every column of each row, read back in
// the order written. Instants and identifiers are stored as varint deltas from the previous row,
// the temperature and each present optional value as its 8 bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "store/records.h"

namespace nvs::store {

class MeasurementPack {
 public:
  void push_back(const Measurement& m);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Bytes held by the encoded rows (whole blocks).
  std::size_t byte_size() const { return blocks_.size() * kBlockBytes; }

  // Reads the rows in order; `series_id` is given to every row read.
  class Reader {
   public:
    Reader(const MeasurementPack& pack, SharedText series_id)
        : pack_(&pack), series_id_(std::move(series_id)) {}
    // Fills `out` with the next row; false after the last.
    bool next(Measurement& out);

   private:
    const MeasurementPack* pack_;
    SharedText series_id_;
    std::size_t block_ = 0;
    std::size_t pos_ = 0;
    std::size_t read_ = 0;
    std::int64_t id_ = 0, ts_ = 0, raw_ = 0;
  };

  // Every row decoded, for small packs and tests.
  std::vector<Measurement> to_vector(const SharedText& series_id) const;

 private:
  // Rows are written into fixed blocks, never moved: no reallocation doubles the memory.
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  static constexpr std::size_t kMaxRowBytes = 4 * 10 + 8 * 10;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::vector<std::size_t> used_;  // bytes written in each block
  std::size_t count_ = 0;
  std::int64_t last_id_ = 0, last_ts_ = 0, last_raw_ = 0;
};

}  // namespace nvs::store
