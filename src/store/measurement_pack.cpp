#include "store/measurement_pack.h"

#include <cstring>

namespace nvs::store {
namespace {

std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint64_t get_varint(const std::vector<std::uint8_t>& in, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t b = in[pos++];
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
}

void put_double(std::vector<std::uint8_t>& out, double d) {
  std::uint8_t bytes[8];
  std::memcpy(bytes, &d, 8);
  out.insert(out.end(), bytes, bytes + 8);
}

double get_double(const std::vector<std::uint8_t>& in, std::size_t& pos) {
  double d = 0;
  std::memcpy(&d, in.data() + pos, 8);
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

std::optional<double> Measurement::*const kOptional[9] = {
    &Measurement::humidity_percent,       &Measurement::rssi_dbm,     &Measurement::battery,
    &Measurement::pressure_hpa,           &Measurement::wind_avg_kmh, &Measurement::wind_gust_kmh,
    &Measurement::wind_direction_degrees, &Measurement::rain_mm,      &Measurement::solar_radiation};

}  // namespace

void MeasurementPack::push_back(const Measurement& m) {
  // Rows come from the store in whole seconds; the raw time is kept as its distance to the instant.
  const std::int64_t raw_gap = delta(m.raw_timestamp.seconds, m.timestamp_utc.seconds);
  put_varint(data_, zigzag(delta(m.id, last_id_)));
  put_varint(data_, zigzag(delta(m.timestamp_utc.seconds, last_ts_)));
  put_varint(data_, zigzag(delta(raw_gap, last_raw_)));
  unsigned mask = 0;
  for (int i = 0; i < 9; ++i)
    if ((m.*kOptional[i]).has_value()) mask |= 1u << i;
  put_varint(data_, mask);
  put_double(data_, m.temperature_celsius);
  for (int i = 0; i < 9; ++i)
    if (mask & (1u << i)) put_double(data_, *(m.*kOptional[i]));
  last_id_ = m.id;
  last_ts_ = m.timestamp_utc.seconds;
  last_raw_ = raw_gap;
  ++count_;
}

bool MeasurementPack::Reader::next(Measurement& out) {
  if (read_ >= pack_->count_) return false;
  const auto& in = pack_->data_;
  id_ = undelta(id_, unzigzag(get_varint(in, pos_)));
  ts_ = undelta(ts_, unzigzag(get_varint(in, pos_)));
  raw_ = undelta(raw_, unzigzag(get_varint(in, pos_)));
  const auto mask = static_cast<unsigned>(get_varint(in, pos_));
  out.id = id_;
  out.series_id = series_id_;
  out.timestamp_utc = UtcInstant{ts_, 0};
  out.raw_timestamp = UtcInstant{undelta(ts_, raw_), 0};
  out.temperature_celsius = get_double(in, pos_);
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
