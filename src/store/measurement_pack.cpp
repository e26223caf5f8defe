/*
 * Encodes measurement rows into a byte stream and decodes them in the same order. push_back and
 * Reader::next each keep the previous row's identifier, time and raw gap, both starting from zero,
 * so decoding must start at the first row and cannot skip one. The order of the reads in next has
 * to mirror the writes in push_back, since the bytes carry no tags.
 */
#include "store/measurement_pack.h"

#include <cstring>

namespace nvs::store {
namespace {

// Moves the sign to the lowest bit so that small negative values stay short as varints: 0, -1, 1,
// -2 become 0, 1, 2, 3.
std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// Writes seven bits per byte, lowest first, with the high bit set while more follow: 300 gives
// 0xAC 0x02. A 64-bit value takes at most ten bytes.
std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(v);
  return out;
}

std::uint64_t get_varint(const std::uint8_t* in, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t b = in[pos++];
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
}

std::uint8_t* put_double(std::uint8_t* out, double d) {
  std::memcpy(out, &d, 8);
  return out + 8;
}

double get_double(const std::uint8_t* in, std::size_t& pos) {
  double d = 0;
  std::memcpy(&d, in + pos, 8);
  pos += 8;
  return d;
}

// Wrapping differences: any pair of 64-bit values round-trips.
std::int64_t delta(std::int64_t now, std::int64_t before) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(before));
}
std::int64_t undelta(std::int64_t before, std::int64_t d) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(before) + static_cast<std::uint64_t>(d));
}

// Bit i of a row's mask stands for entry i, so writer and reader both depend on this order.
std::optional<double> Measurement::*const kOptional[9] = {
    &Measurement::humidity_percent,       &Measurement::rssi_dbm,     &Measurement::battery,
    &Measurement::pressure_hpa,           &Measurement::wind_avg_kmh, &Measurement::wind_gust_kmh,
    &Measurement::wind_direction_degrees, &Measurement::rain_mm,      &Measurement::solar_radiation};

}  // namespace

void MeasurementPack::push_back(const Measurement& m) {
  // A row never straddles two blocks: a new one starts when fewer than 120 bytes, the largest row,
  // remain. The running deltas carry on across blocks.
  if (blocks_.empty() || used_.back() + kMaxRowBytes > kBlockBytes) {
    blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kBlockBytes));
    used_.push_back(0);
  }
  std::uint8_t* const begin = blocks_.back().get() + used_.back();
  std::uint8_t* out = begin;
  // Rows come from the store in whole seconds; the raw time is kept as its distance to the instant.
  const std::int64_t raw_gap = delta(m.raw_timestamp.seconds, m.timestamp_utc.seconds);
  out = put_varint(out, zigzag(delta(m.id, last_id_)));
  out = put_varint(out, zigzag(delta(m.timestamp_utc.seconds, last_ts_)));
  out = put_varint(out, zigzag(delta(raw_gap, last_raw_)));
  unsigned mask = 0;
  for (int i = 0; i < 9; ++i)
    if ((m.*kOptional[i]).has_value()) mask |= 1u << i;
  out = put_varint(out, mask);
  out = put_double(out, m.temperature_celsius);
  for (int i = 0; i < 9; ++i)
    if (mask & (1u << i)) out = put_double(out, *(m.*kOptional[i]));
  used_.back() += static_cast<std::size_t>(out - begin);
  last_id_ = m.id;
  last_ts_ = m.timestamp_utc.seconds;
  last_raw_ = raw_gap;
  ++count_;
}

bool MeasurementPack::Reader::next(Measurement& out) {
  if (read_ >= pack_->count_) return false;
  // The count test above proves that a row is left, so a used-up block has a successor.
  if (pos_ >= pack_->used_[block_]) {
    ++block_;
    pos_ = 0;
  }
  const std::uint8_t* in = pack_->blocks_[block_].get();
  id_ = undelta(id_, unzigzag(get_varint(in, pos_)));
  ts_ = undelta(ts_, unzigzag(get_varint(in, pos_)));
  raw_ = undelta(raw_, unzigzag(get_varint(in, pos_)));
  const auto mask = static_cast<unsigned>(get_varint(in, pos_));
  out.id = id_;
  out.series_id = series_id_;
  out.timestamp_utc = UtcInstant{ts_, 0};
  out.raw_timestamp = UtcInstant{undelta(ts_, raw_), 0};
  out.temperature_celsius = get_double(in, pos_);
  // Absent values are cleared because the caller may reuse the same record, as to_vector does.
  for (int i = 0; i < 9; ++i) {
    if (mask & (1u << i))
      out.*kOptional[i] = get_double(in, pos_);
    else
      out.*kOptional[i] = std::nullopt;
  }
  ++read_;
  return true;
}

std::vector<Measurement> MeasurementPack::to_vector(const SharedText& series_id) const {
  std::vector<Measurement> out;
  out.reserve(count_);
  Reader reader(*this, series_id);
  Measurement m;
  while (reader.next(m)) out.push_back(m);
  return out;
}

}  // namespace nvs::store
