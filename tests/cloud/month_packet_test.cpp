/*
 * Checks the binary packet that carries one month of a series, from its byte layout up to its
 * effect on the database. The MonthPacket tests write packets from rows, alter single bytes at
 * computed offsets and read them back. The MonthStore tests build packets from stored rows and
 * receive them, which replaces that month's rows and records a sync text under the month's key.
 * The month version links the two sides: when the recorded version equals the current one, the
 * month has nothing to send.
 */
#include "cloud/month_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <sstream>

#include "cloud/synced_hashes.h"
#include "cloud_test_util.h"
#include "store/aggregates.h"

namespace nvs::cloud {
namespace {

using testing::StoreFixture;

// A month is one integer, year times 100 plus month number: 2024 * 100 + 1 = 202401.
constexpr std::int64_t kJan2024 = 202401;
constexpr std::int64_t kJan2024Start = 1704067200;  // 2024-01-01T00:00:00Z
constexpr std::int64_t kFeb2024Start = 1706745600;

TEST(MonthPacket, KeyOfAKnownSeriesAndMonth) {
  // The key depends on the series identifier and the month alone. Comparing with a literal makes a
  // change in the derivation visible, since records filed under earlier keys would no longer be
  // found.
  EXPECT_EQ(month_record_key("a1b2", kJan2024), "series:9fb1bb09-c2bf-22e3-09f4-2bc09412eab5");
}

TEST(MonthPacket, SyncTexts) {
  auto stamp = parse_month_sync_text("7|a1b2|202401");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->version, 7);
  EXPECT_EQ(stamp->series_id, "a1b2");
  EXPECT_EQ(stamp->month, kJan2024);
  // The parser checks form, not meaning: a plus sign, an empty series identifier and a negative
  // month all pass. Whether a month exists is left to month_bounds.
  auto empty_series = parse_month_sync_text("+7||-3");
  ASSERT_TRUE(empty_series);
  EXPECT_EQ(empty_series->series_id, "");
  EXPECT_EQ(empty_series->month, -3);
  // These have too few or too many fields, a number that is empty or not numeric, or one too large
  // for 64 bits.
  for (const char* bad : {"7|a1b2", "x|a1b2|202401", "7|a1b2|202401|x", "7|a|", "|a|1", "7|a|99999999999999999999"})
    EXPECT_FALSE(parse_month_sync_text(bad)) << bad;
  EXPECT_EQ(month_sync_text(7, "a1b2", kJan2024), "7|a1b2|202401");
}

TEST(MonthPacket, Bounds) {
  // The second bound is the first instant of the next month and is itself excluded, so
  // neighbouring months share no row. December has to roll over the year: the end of 202312 is the
  // start of 202401.
  auto jan = month_bounds(kJan2024);
  ASSERT_TRUE(jan);
  EXPECT_EQ(jan->first, kJan2024Start);
  EXPECT_EQ(jan->second, kFeb2024Start);
  auto dec = month_bounds(202312);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->second, kJan2024Start);
  EXPECT_FALSE(month_bounds(202413));
  EXPECT_FALSE(month_bounds(202400));
}

store::Measurement row_at(std::int64_t ts, double t) {
  store::Measurement m;
  m.series_id = "a1b2";
  m.timestamp_utc = UtcInstant{ts, 0};
  // The raw instant is one hour later than the UTC one, so a writer or reader that swapped the two
  // would be caught.
  m.raw_timestamp = UtcInstant{ts + 3600, 0};
  m.temperature_celsius = t;
  return m;
}

TEST(MonthPacket, LayoutOfOneRow) {
  auto m = row_at(kJan2024Start, -4.5);
  const std::string bare = write_month_packet({"a1b2", kJan2024}, {m});
  // The 59 bytes are 4 of magic, 2 of header length, 23 of header, 4 of row count and 26 for the
  // row: two 8-byte instants, an 8-byte temperature and a 2-byte mask. Humidity then adds 8 bytes,
  // giving 67.
  EXPECT_EQ(bare.size(), 59u);
  m.humidity_percent = 91.5;
  const std::string packet = write_month_packet({"a1b2", kJan2024}, {m});
  ASSERT_EQ(packet.size(), 67u);
  EXPECT_EQ(packet.substr(0, 4), "NVM1");
  // 0x17 is 23, the header length, low byte first. The explicit size of 2 is needed because a
  // string built from the literal alone would stop at its zero byte.
  EXPECT_EQ(packet.substr(4, 2), std::string("\x17\x00", 2));
  EXPECT_EQ(packet.substr(6, 23), R"({"s":"a1b2","m":202401})");
  EXPECT_EQ(packet.substr(29, 4), std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(packet.substr(33, 8), std::string("\x80\x00\x92\x65\x00\x00\x00\x00", 8));  // 1704067200 LE
  EXPECT_EQ(packet.substr(57, 2), std::string("\x01\x00", 2));                          // mask: humidity

  auto back = read_month_packet(packet);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->header.s, "a1b2");
  EXPECT_EQ(back->header.m, kJan2024);
  ASSERT_EQ(back->rows.size(), 1u);
  EXPECT_EQ(back->rows[0].timestamp_utc.seconds, kJan2024Start);
  EXPECT_EQ(back->rows[0].raw_timestamp.seconds, kJan2024Start + 3600);
  EXPECT_EQ(back->rows[0].temperature_celsius, -4.5);
  EXPECT_EQ(back->rows[0].humidity_percent, 91.5);
}

TEST(MonthPacket, ReaderRefusals) {
  const std::string good = write_month_packet({"a1b2", kJan2024}, {row_at(kJan2024Start, 1), row_at(kJan2024Start + 60, 2)});
  // Each case pairs damaged bytes with the exact message. A cut before the end of the magic,
  // inside the header or in the last row gives the same truncation error, while a header that does
  // not parse passes on the parser's own message after the prefix.
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"NVM", "mois Cloud : contenu tronqué"},
      {"NVM2" + good.substr(4), "mois Cloud : format inconnu"},
      {good.substr(0, good.size() - 1), "mois Cloud : contenu tronqué"},
      {good.substr(0, 20), "mois Cloud : contenu tronqué"},
      {std::string("NVM1\x02\x00{}", 8), "mois Cloud : missing field `s`"},
  };
  for (const auto& c : cases) {
    auto r = read_month_packet(c.bytes);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // 30 bytes announcing 3 rows: more than 30 / 26 + 1.
  std::string header = R"({"s":"a","m":1})";
  std::string p = "NVM1" + std::string("\x0f\x00", 2) + header + std::string("\x03\x00\x00\x00", 4);
  // The prefix takes 4 + 2 + 15 + 4 = 25 bytes, so padding to 30 leaves 5, less than one row. The
  // error concerns the count and not truncation, so the count is checked against the packet size
  // before the rows are read.
  p.resize(30, '\0');
  EXPECT_EQ(read_month_packet(p).error(), "mois Cloud : nombre de lignes incohérent");
  // A negative month and an instant out of range.
  EXPECT_FALSE(parse_entete(R"({"s":"a","m":-1})").ok());
  auto far = row_at(kJan2024Start, 0);
  far.raw_timestamp.seconds = 0;
  std::string bad_instant = write_month_packet({"a", kJan2024}, {far});
  const std::int64_t huge = INT64_MAX;
  // The offset skips magic, header length, header, row count and the row's first instant: 4 + 2 +
  // 20 + 4 + 8 = 38, where the raw instant begins. The bytes are copied in the machine's own
  // order, which matches the packet on a little-endian machine.
  bad_instant.replace(4 + 2 + serialize_entete({"a", kJan2024}).size() + 4 + 8, 8, std::string(reinterpret_cast<const char*>(&huge), 8));
  EXPECT_EQ(read_month_packet(bad_instant).error(), "mois Cloud : instant invalide");
}

TEST(MonthPacket, HeaderFormsAndUnknownMaskBits) {
  // The header may also be an array, read by position as series then month. In the object form
  // order is free and unknown keys are ignored, but a repeated key or a fractional month is
  // refused.
  auto array_form = parse_entete(R"(["a1b2",202401])");
  ASSERT_TRUE(array_form.ok());
  EXPECT_EQ(array_form->m, kJan2024);
  auto reordered = parse_entete(R"({"m":202401,"x":true,"s":"a1b2"})");
  ASSERT_TRUE(reordered.ok());
  EXPECT_FALSE(parse_entete(R"({"s":"a","s":"b","m":1})").ok());
  EXPECT_FALSE(parse_entete(R"({"s":"a","m":1.5})").ok());

  // Bit 12 alone: no value read, the next row follows the mask.
  std::string p = write_month_packet({"a", kJan2024}, {row_at(kJan2024Start, 1), row_at(kJan2024Start + 60, 2)});
  // With a 20-byte header the first mask starts at 4 + 2 + 20 + 4 + 24 = 54. Its high byte comes
  // second and holds bits 8 to 15, so 0x10 there is bit 12.
  const std::size_t first_mask = 4 + 2 + serialize_entete({"a", kJan2024}).size() + 4 + 24;
  p[first_mask + 1] = 0x10;
  auto back = read_month_packet(p);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->rows.size(), 2u);
  EXPECT_FALSE(back->rows[0].humidity_percent);
  EXPECT_EQ(back->rows[1].temperature_celsius, 2);
}

TEST(MonthPacket, HandCorrectionIsBit15AloneAndOtherHighBitsAreIgnored) {
  auto humid = row_at(kJan2024Start + 60, 2);
  humid.humidity_percent = 88;
  const std::vector<store::Measurement> rows = {row_at(kJan2024Start, 1), humid,
                                                row_at(kJan2024Start + 120, 3)};
  const std::string plain = write_month_packet({"a", kJan2024}, rows);
  const std::string marked = write_month_packet({"a", kJan2024}, rows, {false, true, false});
  // Marks that are all false give the same bytes as no marks at all, so a month without
  // corrections has a single form.
  EXPECT_EQ(write_month_packet({"a", kJan2024}, rows, {false, false, false}), plain);

  // The marked packet is the plain one but for bit 15 of the second row's mask, so a reader that
  // knows bits 0 to 8 only reads the very same rows from it.
  const std::size_t second_mask = 4 + 2 + serialize_entete({"a", kJan2024}).size() + 4 + 26 + 24;
  ASSERT_EQ(marked.size(), plain.size());
  std::string unmarked = marked;
  ASSERT_EQ(static_cast<unsigned char>(unmarked[second_mask + 1]), 0x80u);
  unmarked[second_mask + 1] = 0;
  EXPECT_EQ(unmarked, plain);

  // Any of bits 9 to 15 set beside the humidity: its value is read, no other, and the next row
  // follows; only bit 15 tells a correction.
  for (int bit = 9; bit <= 15; ++bit) {
    std::string p = plain;
    // Only the high byte is replaced, so the humidity bit in the low byte stays set. Bit 9 becomes
    // 0x02 and bit 15 becomes 0x80.
    p[second_mask + 1] = static_cast<char>(1u << (bit - 8));
    auto back = read_month_packet(p);
    ASSERT_TRUE(back.ok()) << bit << " " << back.error();
    ASSERT_EQ(back->rows.size(), 3u) << bit;
    EXPECT_EQ(back->rows[1].humidity_percent, 88) << bit;
    EXPECT_FALSE(back->rows[1].rssi_dbm) << bit;
    EXPECT_EQ(back->rows[2].temperature_celsius, 3) << bit;
    EXPECT_EQ(back->corrected, (std::vector<bool>{false, bit == kCorrectedBit, false})) << bit;
  }
  std::string all_high = marked;
  // 0xFE sets bits 9 to 15 and leaves bit 8 clear, because bit 8 would announce a value that the
  // row does not hold. Writing the result again drops bits 9 to 14, which is why it equals the
  // marked packet.
  all_high[second_mask + 1] = static_cast<char>(0xFE);
  auto back = read_month_packet(all_high);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->corrected, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(write_month_packet({"a", kJan2024}, back->rows, back->corrected), marked);
}

class MonthStore : public StoreFixture {};

TEST_F(MonthStore, BuildThenReceiveReplacesTheMonthOnly) {
  auto with_extras = row("s1", kJan2024Start + 60, 1.25);
  with_extras.wind_gust_kmh = 40;
  // A zero is a measured value and must not be confused with an absent one; it is expected back as
  // 0 below.
  with_extras.solar_radiation = 0;
  // The first and last rows lie one second before January and on the first second of February, so
  // a bound that is off by one would take in a neighbour.
  add_series({row("s1", kJan2024Start - 1, 9), with_extras, row("s1", kJan2024Start + 120, 2),
              row("s1", kFeb2024Start, 7)});
  auto months = list_series_months(*db_, "s1");
  ASSERT_TRUE(months.ok());
  ASSERT_EQ(months->size(), 3u);
  EXPECT_EQ(months->at(1).month, kJan2024);
  EXPECT_EQ(months->at(1).n, 2);

  auto packet = build_month_packet(*db_, "s1", kJan2024);
  ASSERT_TRUE(packet);
  EXPECT_FALSE(build_month_packet(*db_, "s1", 202413));
  auto read = read_month_packet(*packet);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->rows.size(), 2u);
  EXPECT_EQ(read->rows[0].wind_gust_kmh, 40);
  EXPECT_EQ(read->rows[0].solar_radiation, 0);

  // Empty the month, then receive the packet back: same rows, neighbours untouched.
  ASSERT_TRUE(apply_month(*db_, "s1", kJan2024, {}).ok());
  EXPECT_EQ(rows("SELECT timestamp_utc FROM measurements ORDER BY timestamp_utc"),
            (std::vector<std::string>{std::to_string(kJan2024Start - 1), std::to_string(kFeb2024Start)}));
  const std::string key = month_record_key("s1", kJan2024);
  ASSERT_TRUE(receive_month_packet(*db_, key, *packet).ok());
  EXPECT_EQ(*build_month_packet(*db_, "s1", kJan2024), *packet);
  auto stamp = parse_month_sync_text(**load_synced_hash(*db_, key));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->series_id, "s1");
  EXPECT_EQ(stamp->month, kJan2024);
  // The recorded version must be the one the month has after its rows are written. An earlier one
  // would make the month just received look changed here.
  EXPECT_EQ(stamp->version, list_series_months(*db_, "s1")->at(1).version);
}

TEST_F(MonthStore, FailedApplyChangesNothing) {
  add_series({row("s1", kJan2024Start, 1), row("s1", kJan2024Start + 60, 2)});
  const auto before = rows("SELECT timestamp_utc, temperature_celsius FROM measurements");
  EXPECT_EQ(apply_month(*db_, "s1", 202413, {}).error().display(), "mois invalide : 202413");
  // A truncated packet is refused before the store is touched.
  auto packet = build_month_packet(*db_, "s1", kJan2024);
  ASSERT_TRUE(packet);
  EXPECT_EQ(receive_month_packet(*db_, "series:x", packet->substr(0, packet->size() - 3)).error(),
            "mois Cloud : contenu tronqué");
  // A month of an unknown series fails on the foreign key and leaves the month as it was.
  auto orphan = write_month_packet({"absent", kJan2024}, {row("absent", kJan2024Start, 5)});
  EXPECT_FALSE(receive_month_packet(*db_, "series:y", orphan).ok());
  EXPECT_EQ(rows("SELECT timestamp_utc, temperature_celsius FROM measurements"), before);
  // No key is recorded after the two failed receptions. A sync text left behind would claim that a
  // month was exchanged although its rows never arrived.
  EXPECT_EQ(*list_synced_keys(*db_), std::vector<std::string>{});
}

TEST_F(MonthStore, PacketOfTheStoreIsThePacketOfItsRowsOnEitherConnection) {
  auto with_extras = row("s1", kJan2024Start + 60, -1.25);
  with_extras.humidity_percent = 81;
  with_extras.battery = 3;
  with_extras.rain_mm = 0.2;
  // The last of these rows falls on the final second of January and must be included; the February
  // row added below must not be.
  const std::vector<store::Measurement> month = {row("s1", kJan2024Start, 4), with_extras,
                                                 row("s1", kFeb2024Start - 1, 2.5)};
  std::vector<store::Measurement> all = month;
  all.push_back(row("s1", kFeb2024Start, 7));
  add_series(all);
  const std::string expected = write_month_packet({"s1", kJan2024}, month);
  EXPECT_EQ(build_month_packet(*db_, "s1", kJan2024), expected);
  // A valid month without rows gives a packet announcing zero rows, whereas an invalid month gives
  // none.
  EXPECT_EQ(build_month_packet(*db_, "s1", 202312), write_month_packet({"s1", 202312}, {}));

  // A reading connection beside the store's sees what the store committed, and builds the same.
  auto reader = store::open_reader(*db_);
  ASSERT_TRUE(reader);
  EXPECT_EQ(build_month_packet(*reader, "s1", kJan2024), expected);
  // The reader has already built one packet. A read transaction left open by that build would
  // block this update or keep the reader on the old rows.
  ASSERT_TRUE(db_->lock()->exec("UPDATE measurements SET temperature_celsius = 5 WHERE timestamp_utc = " +
                                std::to_string(kJan2024Start)).ok());
  auto changed = month;
  changed[0].temperature_celsius = 5;
  EXPECT_EQ(build_month_packet(*reader, "s1", kJan2024), write_month_packet({"s1", kJan2024}, changed));

  // A value that is no number, or an instant out of range, builds no packet; put back, it builds again.
  const std::string first = " WHERE timestamp_utc = " + std::to_string(kJan2024Start);
  // Each pair is a damaging statement and its repair. SQLite lets a column hold text or a blob
  // where a number is expected, so the builder has to check the type itself. The repairs put back
  // the values in the expected packet: 5, no rain, and a raw instant one hour after the UTC one.
  const std::pair<std::string, std::string> faults[] = {
      {"UPDATE measurements SET temperature_celsius = 'froid'", "UPDATE measurements SET temperature_celsius = 5"},
      {"UPDATE measurements SET rain_mm = x'00'", "UPDATE measurements SET rain_mm = NULL"},
      {"UPDATE measurements SET raw_timestamp = 9223372036854775807",
       "UPDATE measurements SET raw_timestamp = " + std::to_string(kJan2024Start + 3600)},
  };
  for (const auto& [fault, repair] : faults) {
    ASSERT_TRUE(db_->lock()->exec(fault + first).ok()) << fault;
    EXPECT_FALSE(build_month_packet(*db_, "s1", kJan2024)) << fault;
    EXPECT_FALSE(build_month_packet(*reader, "s1", kJan2024)) << fault;
    ASSERT_TRUE(db_->lock()->exec(repair + first).ok()) << repair;
    EXPECT_EQ(build_month_packet(*reader, "s1", kJan2024), write_month_packet({"s1", kJan2024}, changed)) << fault;
  }
  EXPECT_TRUE(build_month_packet(*db_, "s1", 202402));
}

// What a received month does to each stored row: identifiers of kept instants stay, marks of
// hand corrections follow the packet where it says so or changes the row, and stay otherwise.
TEST_F(MonthStore, ReceivedMonthKeepsIdentifiersAndHandCorrections) {
  // One stored row against one received row. The packet carries a mark but no time, so "new" means
  // stamped on reception and "earlier" means the stored time survived. For example, 2 marked here
  // and 2 received unmarked keeps its mark, but 4 marked here and 14 received unmarked loses it.
  struct Case {
    const char* what;
    std::optional<double> stored;  // none: no row at this instant before
    bool stored_mark;
    std::optional<double> received;  // none: absent from the packet
    bool received_mark;
    const char* mark_after;  // "-", "earlier" or "new"
  };
  const Case cases[] = {
      {"same row", 1, false, 1, false, "-"},
      {"same row, marked here, older sender", 2, true, 2, false, "earlier"},
      {"corrected over there", 3, false, 13, true, "new"},
      {"marked here, changed over there", 4, true, 14, false, "-"},
      {"marked over there only", 5, false, 5, true, "new"},
      {"marked on both, changed", 6, true, 16, true, "earlier"},
      {"deleted over there", 7, false, std::nullopt, false, "-"},
      {"added over there", std::nullopt, false, 8, true, "new"},
  };
  // A fixed time in 2020 that cannot be mistaken for a mark stamped while the test runs.
  const std::int64_t earlier_mark = 1'600'000'000;
  std::vector<store::Measurement> stored, received;
  std::vector<bool> received_marks;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Case i sits at 600 * i seconds into January, which lets the later loops find its row from
    // the index alone.
    const std::int64_t ts = kJan2024Start + 600 * static_cast<std::int64_t>(i);
    if (cases[i].stored) stored.push_back(row("s1", ts, *cases[i].stored));
    if (cases[i].received) {
      received.push_back(row("s1", ts, *cases[i].received));
      // A mark is added only together with its row. The two lists are matched by position, so an
      // entry for a case absent from the packet would shift the marks after it.
      received_marks.push_back(cases[i].received_mark);
    }
  }
  stored.push_back(row("s1", kFeb2024Start, 20));
  add_series(stored);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].stored_mark) continue;
    ASSERT_TRUE(db_->lock()
                    ->exec("UPDATE measurements SET corrected_at = " + std::to_string(earlier_mark) +
                           " WHERE timestamp_utc = " + std::to_string(kJan2024Start + 600 * i))
                    .ok());
  }
  const auto ids_before = rows("SELECT timestamp_utc, id FROM measurements ORDER BY timestamp_utc");
  // Read after the marks are set, so the comparison below sees only what the failed apply did.
  const auto version_before = list_series_months(*db_, "s1")->at(0).version;

  // A packet that fails on its last row (a temperature that is no number) changes nothing.
  auto broken = received;
  // The fault is in the last row, so rows handled before it have to be undone as well.
  broken.back().temperature_celsius = std::numeric_limits<double>::quiet_NaN();
  ASSERT_FALSE(apply_month(*db_, "s1", kJan2024, broken, received_marks).ok());
  EXPECT_EQ(rows("SELECT timestamp_utc, id FROM measurements ORDER BY timestamp_utc"), ids_before);
  EXPECT_EQ(list_series_months(*db_, "s1")->at(0).version, version_before);

  // The month as stored is the one last exchanged, its marks included: none of them is an edit of
  // this device waiting to be sent.
  const std::string key = month_record_key("s1", kJan2024);
  // The corrections are listed by raw instant and value, hence the added 3600. Offsets 600, 1800
  // and 3000 are cases 1, 3 and 5, the ones marked here, with their stored values 2, 4 and 6.
  ASSERT_TRUE(store_synced_month(*db_, key, month_sync_text(version_before, "s1", kJan2024), "",
                                 corrections_text({{kJan2024Start + 600 + 3600, 2},
                                                   {kJan2024Start + 1800 + 3600, 4},
                                                   {kJan2024Start + 3000 + 3600, 6}}))
                  .ok());
  const std::string packet = write_month_packet({"s1", kJan2024}, received, received_marks);
  ASSERT_TRUE(receive_month_packet(*db_, key, packet).ok());

  std::vector<bool> marks_after;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string at = std::to_string(kJan2024Start + 600 * static_cast<std::int64_t>(i));
    const auto now = rows(
        "SELECT id, temperature_celsius, COALESCE(corrected_at, '-') FROM measurements "
        "WHERE timestamp_utc = " +
        at);
    if (!c.received) {
      EXPECT_TRUE(now.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(now.size(), 1u) << c.what;
    std::vector<std::string> fields;
    std::istringstream line(now[0]);
    for (std::string f; std::getline(line, f, '|');) fields.push_back(f);
    ASSERT_EQ(fields.size(), 3u) << now[0];
    if (c.stored) {
      // The instant and identifier must form a pair that existed before, which shows that the row
      // was updated in place and not deleted and inserted again.
      const auto before = std::find(ids_before.begin(), ids_before.end(), at + "|" + fields[0]);
      EXPECT_NE(before, ids_before.end()) << c.what << ": the identifier changed";
    }
    EXPECT_EQ(std::stod(fields[1]), *c.received) << c.what;
    const std::string mark = fields[2];
    const std::string_view expected = c.mark_after;
    const std::string seen = mark == "-" ? "-" : mark == std::to_string(earlier_mark) ? "earlier" : "new";
    EXPECT_EQ(seen, expected) << c.what;
    // The deleted case has already left the loop, so this list stays aligned with the received
    // rows.
    marks_after.push_back(mark != "-");
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM measurements WHERE timestamp_utc = " + std::to_string(kFeb2024Start)),
            std::vector<std::string>{"1"});

  // This device's packet of the month is the received rows with its marks; the synced version is the
  // month's, so the month is not sent back.
  EXPECT_EQ(build_month_packet(*db_, "s1", kJan2024),
            write_month_packet({"s1", kJan2024}, received, marks_after));
  EXPECT_EQ(parse_month_sync_text(**load_synced_hash(*db_, key))->version,
            list_series_months(*db_, "s1")->at(0).version);

  // The aggregates are those of the rows now stored.
  ASSERT_TRUE(store::refresh_and_read_series_days(*db_, store::kSeriesDaysQuery, "s1").ok());
  EXPECT_EQ(
      rows("SELECT day, n, t_sum, t_min, t_max, first_ts, last_ts FROM series_days ORDER BY day"),
      rows("SELECT timestamp_utc / 86400 AS d, COUNT(*), SUM(temperature_celsius), MIN(temperature_celsius), "
           "MAX(temperature_celsius), MIN(timestamp_utc), MAX(timestamp_utc) FROM measurements GROUP BY d "
           "ORDER BY d"));
  // Seven January rows are expected: eight cases less the deleted one.
  EXPECT_EQ(rows("SELECT month, n FROM series_months ORDER BY month"),
            (std::vector<std::string>{std::to_string(kJan2024) + "|" + std::to_string(received.size()),
                                      "202402|1"}));
}

TEST(MonthReader, NoneForADatabaseWithoutAFile) {
  auto conn = store::Conn::open(":memory:");
  ASSERT_TRUE(conn.ok());
  store::Db db(std::move(*conn));
  // An in-memory SQLite database belongs to its own connection, so a second one would open an
  // empty database and not see these rows.
  EXPECT_FALSE(store::open_reader(db));
}

}  // namespace
}  // namespace nvs::cloud
