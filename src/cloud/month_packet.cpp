/*
 * Packs one month of a series into a compact binary packet, reads such packets back and puts a
 * received month into the store. A packet is a magic, a length-prefixed JSON header, a row count
 * and then the rows, with integers stored low byte first. build_month_packet streams rows out of
 * the store, while receive_month_packet parses a packet, looks up what was last exchanged under
 * its key, replaces the month and records the new exchanged state. The month's version number
 * links these steps: a stored version equal to the current one means nothing changed here, and the
 * merge of local corrections is skipped.
 */
#include "cloud/month_packet.h"

#include <bit>
#include <cstring>
#include <limits>

#include "cloud/documents.h"
#include "core/helpers.h"
#include "core/json_strict.h"
#include "cloud/synced_hashes.h"
#include "core/json_read.h"
#include "core/time_format.h"
#include "store/errors.h"
#include "store/queries.h"
#include "store/records.h"
#include "store/series_writes.h"

namespace nvs::cloud {

namespace {

// Smallest row: two instants and a temperature of 8 bytes each, plus the 2-byte mask, make 26.
constexpr std::size_t kMinRow = 26;
const char* const kTruncated = "mois Cloud : contenu tronqué";

// Shifting the unsigned value gives the same bytes on any host: the 16-bit number 0x0102 is
// written as 02 01.
template <class T>
void put(std::string& out, T v) {
  using U = std::make_unsigned_t<T>;
  auto u = static_cast<U>(v);
  char bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  out.append(bytes, sizeof(T));
}

// The bit pattern is stored, so a double comes back exactly as it was.
void put_real(std::string& out, double v) { put(out, std::bit_cast<std::uint64_t>(v)); }

// Cursor over a packet. Each read first checks the bytes left, and pos_ moves only on success, so
// it stays within the view and the subtraction cannot wrap. It copies nothing: the viewed bytes
// must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  template <class T>
  bool get(T& v) {
    if (b_.size() - pos_ < sizeof(T)) return false;
    std::make_unsigned_t<T> u = 0;
    // The step through unsigned char keeps bytes of 0x80 and above from being sign-extended into
    // the higher bits.
    for (std::size_t i = 0; i < sizeof(T); ++i)
      u |= static_cast<std::make_unsigned_t<T>>(static_cast<unsigned char>(b_[pos_ + i])) << (8 * i);
    pos_ += sizeof(T);
    v = static_cast<T>(u);
    return true;
  }
  bool real(double& v) {
    std::uint64_t u = 0;
    if (!get(u)) return false;
    v = std::bit_cast<double>(u);
    return true;
  }
  // Gives a view into the packet, not a copy.
  bool bytes(std::size_t n, std::string_view& out) {
    if (b_.size() - pos_ < n) return false;
    out = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

// Ties each mask bit to its column. The numbering is part of the packet format, so changing it
// would put values of existing packets in the wrong columns. As a template it serves both const
// rows being written and mutable rows being read. Callers stay within bits 0 to 8 and therefore
// dereference the result without a check.
template <class M>
auto optional_column(M& m, int bit) -> decltype(&m.humidity_percent) {
  switch (bit) {
    case 0: return &m.humidity_percent;
    case 1: return &m.rssi_dbm;
    case 2: return &m.battery;
    case 3: return &m.pressure_hpa;
    case 4: return &m.wind_avg_kmh;
    case 5: return &m.wind_gust_kmh;
    case 6: return &m.wind_direction_degrees;
    case 7: return &m.rain_mm;
    case 8: return &m.solar_radiation;
    default: return nullptr;
  }
}

// The limit is the largest signed 64-bit value, so the cast below cannot turn a large number
// negative.
Result<std::int64_t, std::string> read_month_number(const Json& v) {
  auto m = read_unsigned(v, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), "u64");
  if (!m) return err(std::move(m.error()));
  return static_cast<std::int64_t>(*m);
}

}  // namespace

// Derives the key from the series and month alone, so devices holding the same series compute the
// same key without consulting each other. The zero bytes keep the hashed parts apart. Only the
// first 32 of the 64 hash digits are used, grouped 8-4-4-4-12.
std::string month_record_key(std::string_view series_id, std::int64_t month) {
  std::string input("nvs-mois");
  input.push_back('\0');
  input += series_id;
  input.push_back('\0');
  input += std::to_string(month);
  const std::string hex = sha256_hex(input);
  return "series:" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// Version 7 of series abc for January 2024 gives "7|abc|202401"; parse_month_sync_text takes it
// apart again.
std::string month_sync_text(std::int64_t version, std::string_view series_id, std::int64_t month) {
  return std::to_string(version) + "|" + std::string(series_id) + "|" + std::to_string(month);
}

// Cuts at the first two bars: the version comes before them, the series between them and the month
// after. A missing bar or an unreadable number gives none.
std::optional<MonthStamp> parse_month_sync_text(std::string_view text) {
  const auto a = text.find('|');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = text.find('|', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto version = parse_signed_decimal(text.substr(0, a));
  auto month = parse_signed_decimal(text.substr(b + 1));
  if (!version || !month) return std::nullopt;
  return MonthStamp{*version, std::string(text.substr(a + 1, b - a - 1)), *month};
}

// Half-open range of the month in epoch seconds: 202402 gives 1706745600 up to, but not including,
// 1709251200, which is 29 days. The end equals the start of the next month, so no instant belongs
// to two months.
std::optional<std::pair<std::int64_t, std::int64_t>> month_bounds(std::int64_t month) {
  const std::int64_t year = month / 100;
  const std::int64_t mon = month % 100;
  // A negative month has a remainder of zero or less and is refused here too.
  if (mon < 1 || mon > 12) return std::nullopt;
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  const auto y = static_cast<std::int32_t>(year);
  const std::int64_t start = days_from_civil({y, static_cast<std::uint32_t>(mon), 1}) * kSecondsPerDay;
  // December ends at 1 January of the following year.
  const CivilDate next = mon == 12 ? CivilDate{y + 1, 1, 1} : CivilDate{y, static_cast<std::uint32_t>(mon + 1), 1};
  const std::int64_t end = days_from_civil(next) * kSecondsPerDay;
  return std::pair{start, end};
}

Result<std::vector<SeriesMonth>, store::DbError> list_series_months(store::Db& db, std::string_view series_id) {
  // Declared before the statement, so the statement is destroyed before the lock is released.
  auto guard = db.lock();
  store::Stmt stmt;
  NVS_TRY_ASSIGN(stmt, guard->prepare("SELECT month, n, version FROM series_months WHERE series_id = ?1 ORDER BY month"));
  NVS_TRY(stmt.bind(1, series_id));
  std::vector<SeriesMonth> out;
  for (;;) {
    bool row = false;
    NVS_TRY_ASSIGN(row, stmt.step());
    if (!row) break;
    SeriesMonth m;
    NVS_TRY_ASSIGN(m.month, stmt.get_int(0));
    NVS_TRY_ASSIGN(m.n, stmt.get_int(1));
    NVS_TRY_ASSIGN(m.version, stmt.get_int(2));
    out.push_back(m);
  }
  return out;
}

std::string serialize_entete(const Entete& h) {
  Json j = Json::object();
  j["s"] = h.s;
  j["m"] = h.m;
  return write_json_exact(j);
}

// Accepts the header in two shapes, an object with the keys s and m or an array of the two values
// in that order, such as ["abc",202401].
Result<Entete, std::string> parse_entete(std::string_view bytes) {
  auto v = parse_json_strict(bytes);
  if (!v) return err(std::move(v.error()));
  Entete h;
  if (v->is_array()) {
    if (v->size() != 2) return err("invalid length " + std::to_string(v->size()) + ", expected struct Entete with 2 elements");
    if (!(*v)[0].is_string()) return err(invalid_type_text((*v)[0], "a string"));
    h.s = (*v)[0].get<std::string>();
    auto m = read_month_number((*v)[1]);
    if (!m) return err(std::move(m.error()));
    h.m = *m;
    return h;
  }
  if (!v->is_object()) return err(invalid_type_text(*v, "struct Entete"));
  JsonRecordReader r(*v);
  if (!r.text("s", h.s)) return err(r.take_error());
  auto it = v->find("m");
  if (it == v->end()) return err(std::string("missing field `m`"));
  auto m = read_month_number(*it);
  if (!m) return err(std::move(m.error()));
  h.m = *m;
  return h;
}

namespace {

// The magic, the header and the row count of a packet.
void put_packet_head(std::string& out, const Entete& header, std::uint32_t rows) {
  const std::string h = serialize_entete(header);
  out += kMonthMagic;
  put(out, static_cast<std::uint16_t>(h.size()));
  out += h;
  // The count must remain the last field of the head: build_month_packet finds it by stepping back
  // 4 bytes from the end.
  put(out, rows);
}

// One row: both instants, the temperature, the mask of the optional columns present (and of a hand
// correction), their values.
void put_packet_row(std::string& out, std::int64_t timestamp, std::int64_t raw, double temperature,
                    const std::optional<double> (&optional)[9], bool corrected) {
  put(out, timestamp);
  put(out, raw);
  put_real(out, temperature);
  // The correction flag shares the mask with column bits 0 to 8. An uncorrected row with humidity
  // (bit 0) and rain (bit 7) has the mask 1 + 128 = 129 and takes 26 + 16 = 42 bytes.
  std::uint16_t mask = corrected ? static_cast<std::uint16_t>(1u << kCorrectedBit) : 0;
  for (int bit = 0; bit < 9; ++bit)
    if (optional[bit]) mask = static_cast<std::uint16_t>(mask | (1u << bit));
  // The mask precedes the values because the reader learns from it which columns follow; they come
  // in ascending bit order.
  put(out, mask);
  for (const auto& v : optional)
    if (v) put_real(out, *v);
}

}  // namespace

std::string write_month_packet(const Entete& header, const std::vector<store::Measurement>& rows,
                               const std::vector<bool>& corrected) {
  std::string out;
  // Only an estimate to limit reallocation; rows with many optional columns take more than 40
  // bytes.
  out.reserve(64 + header.s.size() + 40 * rows.size());
  put_packet_head(out, header, static_cast<std::uint32_t>(rows.size()));
  std::optional<double> optional[9];
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& m = rows[i];
    // All nine slots are reassigned for each row, so no value lingers from the row before.
    for (int bit = 0; bit < 9; ++bit) optional[bit] = *optional_column(m, bit);
    put_packet_row(out, m.timestamp_utc.seconds, m.raw_timestamp.seconds, m.temperature_celsius, optional,
                   i < corrected.size() && corrected[i]);
  }
  return out;
}

// Refuses the whole packet at the first short read, bad header or impossible instant; no partial
// list of rows is returned.
Result<MonthPacket, std::string> read_month_packet(std::string_view bytes) {
  if (bytes.size() < 4) return err(std::string(kTruncated));
  if (bytes.substr(0, 4) != kMonthMagic) return err(std::string("mois Cloud : format inconnu"));
  Reader in(bytes.substr(4));
  std::uint16_t hlen = 0;
  std::string_view hbytes;
  if (!in.get(hlen) || !in.bytes(hlen, hbytes)) return err(std::string(kTruncated));
  MonthPacket packet;
  auto header = parse_entete(hbytes);
  if (!header) return err("mois Cloud : " + header.error());
  packet.header = std::move(*header);
  std::uint32_t n = 0;
  if (!in.get(n)) return err(std::string(kTruncated));
  // Checked before reserving, since a corrupt count could otherwise ask for memory for billions of
  // rows. A packet of 1000 bytes may claim at most 1000 / 26 + 1 = 39; a claim that is slightly
  // too high still fails as truncated in the loop.
  if (n > bytes.size() / kMinRow + 1) return err(std::string("mois Cloud : nombre de lignes incohérent"));
  packet.rows.reserve(n);
  packet.corrected.reserve(n);
  // Built once and assigned to each row, as rows carry no series id of their own.
  const store::SharedText series{packet.header.s};
  for (std::uint32_t i = 0; i < n; ++i) {
    std::int64_t ts = 0, raw = 0;
    double t = 0;
    std::uint16_t mask = 0;
    if (!in.get(ts) || !in.get(raw) || !in.real(t) || !in.get(mask)) return err(std::string(kTruncated));
    store::Measurement m;
    m.series_id = series;
    m.temperature_celsius = t;
    for (int bit = 0; bit < 9; ++bit) {
      // An unset bit has no bytes in the packet, so nothing may be read for it.
      if (!(mask & (1u << bit))) continue;
      double v = 0;
      if (!in.real(v)) return err(std::string(kTruncated));
      *optional_column(m, bit) = v;
    }
    auto when = utc_from_epoch_seconds(ts);
    auto raw_when = utc_from_epoch_seconds(raw);
    if (!when || !raw_when) return err(std::string("mois Cloud : instant invalide"));
    m.timestamp_utc = *when;
    m.raw_timestamp = *raw_when;
    packet.rows.push_back(std::move(m));
    // Pushed together with the row, which keeps one flag per row.
    packet.corrected.push_back((mask >> kCorrectedBit) & 1u);
  }
  return packet;
}

// Gives none for an invalid month or a failed read; a month without readings still gives a packet,
// with a count of 0. Corrections are appended to `marks` when it is given, and some may already be
// there when the read fails.
std::optional<std::string> build_month_packet(store::Db& db, std::string_view series_id, std::int64_t month,
                                              std::vector<CorrectionMark>* marks) {
  const auto bounds = month_bounds(month);
  if (!bounds) return std::nullopt;
  // The rows go straight from the statement into the packet; the count is written at the end.
  std::string out;
  // The 0 holds the place of the count, which is unknown until the rows have been read.
  put_packet_head(out, Entete{std::string(series_id), month}, 0);
  // An offset, not a pointer, because the string may move as it grows.
  const std::size_t count_at = out.size() - sizeof(std::uint32_t);
  std::uint32_t count = 0;
  auto read = store::read_measurement_values(
      db, series_id, bounds->first, bounds->second, [&](const store::MeasurementValues& v) {
        put_packet_row(out, v.timestamp_utc, v.raw_timestamp, v.temperature_celsius, v.optional, v.corrected);
        if (marks && v.corrected) marks->push_back({v.raw_timestamp, v.temperature_celsius});
        ++count;
      });
  if (!read) return std::nullopt;
  // Overwrites the placeholder in the byte order that put uses: 300 rows become 2C 01 00 00.
  for (std::size_t i = 0; i < sizeof count; ++i) out[count_at + i] = static_cast<char>((count >> (8 * i)) & 0xFF);
  return out;
}

namespace {

// What was last exchanged of a month: its version then (none when unknown) and its corrections.
struct ExchangedMonth {
  // When empty it differs from any number, so replace_month then goes through the merge.
  std::optional<std::int64_t> version;
  std::vector<CorrectionMark> corrections;
};

struct ReplacedMonth {
  std::int64_t version = 0;
  KeptCorrections corrections;
};

// Answers 0 when the month has no entry, so a missing month can still be compared with a recorded
// version.
Result<std::int64_t, store::DbError> month_version(store::Conn& conn, std::string_view series_id,
                                                   std::int64_t month) {
  store::Stmt ver;
  NVS_TRY_ASSIGN(ver, conn.prepare("SELECT version FROM series_months WHERE series_id = ?1 AND month = ?2"));
  NVS_TRY(ver.bind(1, series_id));
  NVS_TRY(ver.bind(2, month));
  bool row = false;
  NVS_TRY_ASSIGN(row, ver.step());
  std::int64_t version = 0;
  if (row) NVS_TRY_ASSIGN(version, ver.get_int(0));
  return version;
}

// The month's rows made those given, in one transaction. With `exchanged`, the edits of this
// device not sent yet are kept first; the version answered is the one right after the received rows,
// and the month then counts as changed here.
Result<ReplacedMonth, AppError> replace_month(store::Db& db, std::string_view series_id, std::int64_t month,
                                              std::vector<store::Measurement> rows,
                                              std::vector<bool> corrected, const ExchangedMonth* exchanged) {
  const auto bounds = month_bounds(month);
  if (!bounds) return err(AppError::other("mois invalide : " + std::to_string(month)));
  const std::int64_t now = now_utc().time_since_epoch().count();
  // Held to the end of the function, so the version check, the merge and the write belong together
  // on one connection.
  auto guard = db.lock();
  store::Conn& conn = guard.conn();
  // The lambda lets each step return a store error early, before the commit; the conversion to
  // AppError happens once, below.
  auto run = [&]() -> Result<ReplacedMonth, store::DbError> {
    auto tx = store::Transaction::begin(conn);
    if (!tx) return err(std::move(tx.error()));
    ReplacedMonth out;
    if (exchanged) {
      std::int64_t before = 0;
      // Read before the range is replaced, to show whether this device changed the month since the
      // exchange.
      NVS_TRY_ASSIGN(before, month_version(conn, series_id, month));
      // Nothing changed here since the exchange: the received month is taken whole.
      if (exchanged->version != before)
        NVS_TRY_ASSIGN(out.corrections,
                       keep_unsent_corrections(conn, series_id, bounds->first, bounds->second,
                                               exchanged->corrections, rows, corrected));
    }
    NVS_TRY(store::replace_measurement_range(conn, series_id, bounds->first, bounds->second, rows, corrected,
                                             now));
    // Taken before the increase below. If the write leaves version 8, then 8 is recorded as
    // exchanged while kept edits raise the stored one to 9, and the difference marks the month as
    // still to be sent.
    NVS_TRY_ASSIGN(out.version, month_version(conn, series_id, month));
    if (out.corrections.kept > 0) {
      store::Stmt changed;
      NVS_TRY_ASSIGN(changed, conn.prepare("UPDATE series_months SET version = version + 1 "
                                           "WHERE series_id = ?1 AND month = ?2"));
      NVS_TRY(changed.bind(1, series_id));
      NVS_TRY(changed.bind(2, month));
      NVS_TRY(changed.run());
    }
    NVS_TRY(tx->commit());
    return out;
  };
  auto done = run();
  if (!done) return err(store::app_error_of(done.error()));
  return *done;
}

// What this device last exchanged under the month key; unknown parts stay empty.
Result<ExchangedMonth, store::DbError> exchanged_month(store::Db& db, std::string_view key,
                                                       const Entete& header) {
  // With no record at all, both parts stay empty and each correction here counts as made since the
  // exchange.
  ExchangedMonth out;
  std::optional<SyncedMonth> synced;
  NVS_TRY_ASSIGN(synced, load_synced_month(db, key));
  if (!synced) return out;
  // A stamp for another series or month says nothing about this one, so its version is left
  // unknown.
  if (auto stamp = parse_month_sync_text(synced->sync_text);
      stamp && stamp->series_id == header.s && stamp->month == header.m)
    out.version = stamp->version;
  // Exchanged before corrections were kept: taken as none.
  if (synced->corrections)
    if (auto marks = parse_corrections_text(*synced->corrections)) out.corrections = std::move(*marks);
  return out;
}

}  // namespace

// Replaces the month without any merge: the null pointer means corrections present only in the
// store are not carried over. Rows and flags are copied for replace_month, which takes them by
// value.
Result<std::int64_t, AppError> apply_month(store::Db& db, std::string_view series_id, std::int64_t month,
                                           const std::vector<store::Measurement>& rows,
                                           const std::vector<bool>& corrected) {
  auto done = replace_month(db, series_id, month, rows, corrected, nullptr);
  if (!done) return err(std::move(done.error()));
  return done->version;
}

Result<KeptCorrections, std::string> receive_month_packet(store::Db& db, std::string_view key,
                                                          std::string_view bytes) {
  auto packet = read_month_packet(bytes);
  if (!packet) return err(std::move(packet.error()));
  // Must be loaded before store_synced_month below overwrites the record under this key.
  auto exchanged = exchanged_month(db, key, packet->header);
  if (!exchanged) return err(store::app_error_of(exchanged.error()).display());
  // Taken from the packet as received, before the rows are moved away and local edits are merged
  // in. If kept edits were included, they would look already exchanged, and the next received
  // packet could overwrite them.
  const std::string received_marks = corrections_text(corrections_of(packet->rows, packet->corrected));
  auto applied = replace_month(db, packet->header.s, packet->header.m, std::move(packet->rows),
                               std::move(packet->corrected), &*exchanged);
  if (!applied) return err(applied.error().display());
  // Records the exchange only after the month has been replaced, since the sync text needs the
  // version that the write produced.
  auto stored =
      store_synced_month(db, key, month_sync_text(applied->version, packet->header.s, packet->header.m),
                         sha256_hex(bytes), received_marks);
  if (!stored) return err(store::app_error_of(stored.error()).display());
  return applied->corrections;
}

}  // namespace nvs::cloud
