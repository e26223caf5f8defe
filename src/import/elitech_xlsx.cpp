/*
 * Turns the bytes of a workbook into measurements, warnings and metadata. All readable sheets are
 * loaded first; the first one with a confirmed header row goes to the row reader, and the
 * remaining ones are searched in order for label/value pairs. Dates, labels and metadata are all
 * handled as the text that cell_to_text gives, so a date stored as a serial and one typed as text
 * follow the same path, while plain numbers skip the text when that changes nothing. Bad rows and
 * refused sheets do not stop the reading; an error is returned only when the workbook cannot be
 * opened, no header is found or no row survives.
 */
#include "import/elitech_xlsx.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <variant>

#include "core/helpers.h"
#include "core/json_read.h"
#include "core/utf8.h"
#include "import/celsius_reader.h"
#include "import/elitech_text.h"
#include "import/headings.h"
#include "import/parsing.h"

namespace nvs::import {

namespace {

// The order within each list is a priority: a match on an earlier key replaces a value found by a
// later one. Keys are searched for inside folded labels, so they must be written here in lower
// case and without accents, or they would never match.
constexpr std::string_view kSerialKeys[] = {"s/n", "sn", "serial number", "numero de serie", "serial"};
constexpr std::string_view kIntervalKeys[] = {"intervalle d'enregistrement", "log interval",
                                              "sample interval", "record interval"};
constexpr std::string_view kSensorKeys[] = {"type de capteur", "sensor type", "channel type"};
constexpr std::string_view kModelKeys[] = {"modele", "model", "device model"};

struct Fold {
  char32_t accented;
  char plain;
};
// Lower-case letters are enough here, because fold_summary_key lower-cases the label before it
// looks them up.
constexpr Fold kFolds[] = {{U'à', 'a'}, {U'â', 'a'}, {U'ä', 'a'}, {U'ç', 'c'}, {U'è', 'e'},
                           {U'é', 'e'}, {U'ê', 'e'}, {U'ë', 'e'}, {U'î', 'i'}, {U'ï', 'i'},
                           {U'ô', 'o'}, {U'ö', 'o'}, {U'ù', 'u'}, {U'û', 'u'}, {U'ü', 'u'}};

// A reader's refusal by its cause: a limit reached, a damaged or protected workbook, a binary one,
// or what is no workbook at all.
ImportError unreadable_workbook(const xlsx::XlsxError& e) {
  using Kind = ImportError::Kind;
  // There is no default case, so a compiler that checks enum switches can point out a newly added
  // kind. The last two kinds leave the switch and are reported as a damaged workbook.
  switch (e.kind) {
    case xlsx::XlsxErrorKind::LimitExceeded:
      return ImportError::workbook_limit(e.description);
    case xlsx::XlsxErrorKind::NotZip:
      return ImportError::invalid_mapping(std::string(kNotXlsxText));
    case xlsx::XlsxErrorKind::Encrypted:
      return ImportError::of(Kind::ProtectedWorkbook);
    case xlsx::XlsxErrorKind::LegacyWorkbook:
      return ImportError::of(Kind::LegacyWorkbook);
    case xlsx::XlsxErrorKind::NotWorkbook:
      return ImportError::of_workbook(Kind::NotWorkbookArchive, e.description);
    case xlsx::XlsxErrorKind::Damaged:
    case xlsx::XlsxErrorKind::NoSuchSheet:
      break;
  }
  return ImportError::of_workbook(Kind::DamagedWorkbook, e.description);
}

// Keeps the last two digits only: 7 gives "07" and 123 gives "23", so callers must pass values
// below 100.
std::string pad2(unsigned v) {
  std::string s(2, '0');
  s[0] = char('0' + v / 10 % 10);
  s[1] = char('0' + v % 10);
  return s;
}

// Years 0 to 9999 on four digits, others with their sign and at least four digits.
std::string year_text(int year) {
  const bool plain = year >= 0 && year <= 9999;
  // The year is widened before it is negated, since negating the smallest int would overflow.
  // Examples of the result: 33 gives "0033", -5 gives "-0005" and 12024 gives "+12024".
  std::string digits = to_decimal(static_cast<long long>(year < 0 ? -static_cast<long long>(year) : year));
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  if (plain) return digits;
  return (year < 0 ? "-" : "+") + digits;
}

std::string datetime_text(const xlsx::DateTimeParts& p) {
  std::string out = year_text(p.year) + "-" + pad2(p.month) + "-" + pad2(p.day) + " " + pad2(p.hour) + ":" +
                    pad2(p.minute) + ":" + pad2(p.second);
  // The fraction appears only when it is not zero: 7 ms gives ".007", from '0' and then "07".
  // parse_workbook_timestamp accepts nothing after the seconds, so a whole second must be written
  // without ".000" to stay readable.
  if (p.millisecond != 0) {
    out += '.';
    out += char('0' + p.millisecond / 100);
    out += pad2(p.millisecond % 100);
  }
  return out;
}

// Fixed notation without a precision writes the fewest digits that read back as the same double,
// and never an exponent: 0.1 gives "0.1", and 1e21 gives a 1 followed by 21 zeros.
std::string double_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc{}) return {};  // cannot happen: the widest finite double takes 330 characters
  return std::string(buf, r.ptr);
}

std::string join_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += " | ";
    out += texts[i];
  }
  return out;
}

// A small strftime-style reader: each number may follow white space and takes 1 to `width` digits
// (a signed year any number); literals match exactly; a space matches any run of white space.
class TimestampScanner {
 public:
  explicit TimestampScanner(std::string_view s) : s_(s) {}

  // 'T' reads as a space ("2024-03-06T14:30").
  void skip_space() {
    // ASCII bytes are settled without decoding; the range from '\t' to '\r' covers the control
    // characters that count as white space. Only other bytes go through the UTF-8 decoder, which
    // finds spaces such as the no-break space.
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (static_cast<unsigned char>(c) < 0x80) {
        if (c != 'T' && c != ' ' && (c < '\t' || c > '\r')) break;
        ++pos_;
        continue;
      }
      const auto ch = utf8::decode_at(s_, pos_);
      if (!ch.valid || !utf8::is_white_space(ch.code)) break;
      pos_ += ch.length;
    }
  }
  // White space is skipped before a number but not before a literal, so "14: 30" is read while "14
  // :30" is refused. Returns nothing when no digit follows.
  std::optional<std::int64_t> number(std::size_t width, bool sign_allowed) {
    skip_space();
    bool negative = false;
    std::size_t max_digits = width;
    if (sign_allowed && pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
      negative = s_[pos_] == '-';
      ++pos_;
      // A sign lifts the limit from the given width to 18 digits, which always fit in 64 bits, so
      // the sum below cannot overflow. Without a sign, "12024-01-01" stops after 1202 and then
      // fails on the expected '-'.
      max_digits = 18;
    }
    std::int64_t v = 0;
    std::size_t n = 0;
    while (pos_ < s_.size() && n < max_digits && s_[pos_] >= '0' && s_[pos_] <= '9') {
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n == 0) return std::nullopt;
    if (pos_ < s_.size() && n == max_digits && max_digits == 18 && s_[pos_] >= '0' && s_[pos_] <= '9')
      return std::nullopt;  // too many digits for any year
    return negative ? -v : v;
  }
  bool literal(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool at_end() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// "YYYY-MM-DD HH:MM:SS" (or with a 'T'), every field at its place: the scanner's reading, field by
// field. False for any other layout.
bool fixed_timestamp(std::string_view t, std::int64_t (&fields)[6]) {
  // Each 'd' stands for a digit and the other characters for themselves; position 10 may also hold
  // a 'T', which is checked up front and therefore exempted in the loop.
  constexpr std::string_view kLayout = "dddd-dd-dd dd:dd:dd";
  if (t.size() != kLayout.size() || (t[10] != ' ' && t[10] != 'T')) return false;
  std::size_t field = 0;
  std::int64_t v = 0;
  // The loop runs one step past the end so that the seconds are stored too: fields are closed at
  // positions 4, 7, 10, 13, 16 and 19, which fills exactly six. On a false return some fields may
  // already be written and must not be used.
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || kLayout[i] != 'd') {
      fields[field++] = v;
      v = 0;
      if (i < t.size() && i != 10 && t[i] != kLayout[i]) return false;
      continue;
    }
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
  }
  return true;
}

// Only `second` starts with a value, so a text read without seconds gets :00. With `with_seconds`
// the seconds are compulsory, and in both modes the whole text must be consumed.
std::optional<NaiveDateTime> scan_timestamp(std::string_view text, bool with_seconds) {
  std::optional<std::int64_t> year, month, day, hour, minute, second = 0;
  // A shortcut for the usual 19-character layout. Anything else, such as "2024-3-6 4:05:00" with
  // its single digits, goes through the scanner.
  if (std::int64_t f[6]; with_seconds && fixed_timestamp(text, f)) {
    year = f[0], month = f[1], day = f[2], hour = f[3], minute = f[4], second = f[5];
  } else {
    TimestampScanner sc(text);
    year = sc.number(4, true);
    if (!year || !sc.literal('-')) return std::nullopt;
    month = sc.number(2, false);
    if (!month || !sc.literal('-')) return std::nullopt;
    day = sc.number(2, false);
    if (!day) return std::nullopt;
    sc.skip_space();
    hour = sc.number(2, false);
    if (!hour || !sc.literal(':')) return std::nullopt;
    minute = sc.number(2, false);
    if (!minute) return std::nullopt;
    if (with_seconds) {
      if (!sc.literal(':')) return std::nullopt;
      second = sc.number(2, false);
      if (!second) return std::nullopt;
    }
    if (!sc.at_end()) return std::nullopt;
  }
  // A signed year can have up to 18 digits, so it is bounded before it is narrowed to 32 bits.
  // Month and day are not checked here but handed to naive_at as read.
  if (*year < kMinYear || *year > kMaxYear || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return naive_at(CivilDate{static_cast<std::int32_t>(*year), static_cast<std::uint32_t>(*month),
                            static_cast<std::uint32_t>(*day)},
                  TimeOfDay{static_cast<std::uint32_t>(*hour), static_cast<std::uint32_t>(*minute),
                            static_cast<std::uint32_t>(*second)});
}

// Where the data starts and which cells to read. The row and the columns are zero-based indexes
// into the range, and the columns index `labels` and the data rows alike.
struct HeaderRow {
  std::size_t row = 0;
  std::vector<std::string> labels;
  std::size_t timestamp_column = 0;
  std::size_t temperature_column = 0;
  std::optional<std::size_t> humidity_column;
};

template <class Pred>
std::optional<std::size_t> first_label(const std::vector<std::string>& labels, Pred pred) {
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (pred(labels[i])) return i;
  return std::nullopt;
}

// The first row of the first rows of the range that names a timestamp and a temperature and has a
// readable timestamp in one of the rows just below it.
std::optional<HeaderRow> find_header_row(const xlsx::Range& range) {
  const std::size_t n = std::min(range.rows, kWorkbookHeaderSearchRows);
  for (std::size_t r = 0; r < n; ++r) {
    auto labels = cells_to_texts(range.row(r));
    // A timestamp and a temperature need two columns, so a narrower row cannot be a header.
    if (labels.size() < 2) continue;
    const auto temp = first_label(labels, [](const std::string& l) { return is_temperature_label(l); });
    if (!temp) continue;
    const auto ts = first_label(labels, [](const std::string& l) { return is_timestamp_label(l); });
    if (!ts) continue;
    // `range.rows` is at least 1 inside this loop, so the subtraction cannot wrap. A header at
    // index 0 is confirmed by any of rows 1 to 20; one on the last row has nothing below it and is
    // never confirmed. This keeps a title or note that merely mentions both words from being taken
    // for the header.
    const std::size_t last = std::min(range.rows - 1, r + kWorkbookHeaderConfirmRows);
    bool confirmed = false;
    for (std::size_t k = r + 1; k <= last && !confirmed; ++k)
      confirmed = parse_workbook_timestamp(cell_to_text(range.at(k, *ts))).has_value();
    if (!confirmed) continue;
    HeaderRow h;
    h.row = r;
    h.timestamp_column = *ts;
    h.temperature_column = *temp;
    h.humidity_column = first_label(labels, [](const std::string& l) { return is_humidity_label(l); });
    h.labels = std::move(labels);
    return h;
  }
  return std::nullopt;
}

// Whether `cell_to_text(cell)` is empty, without writing the text.
bool blank_cell(const xlsx::Cell& cell) {
  // Must stay in step with cell_to_text, because read_rows drops blank rows without a warning.
  // Error cells and date serials that do not convert count as blank; numbers and booleans never
  // do.
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return trim_ws(v).empty();
        } else if constexpr (std::is_same_v<T, xlsx::IsoDateTime> || std::is_same_v<T, xlsx::IsoDuration>) {
          return trim_ws(v.text).empty();
        } else if constexpr (std::is_same_v<T, xlsx::DateTimeSerial>) {
          return !xlsx::serial_to_datetime(v.serial, v.date1904).has_value();
        } else {
          return std::is_same_v<T, xlsx::EmptyCell> || std::is_same_v<T, xlsx::CellError>;
        }
      },
      cell);
}

// `cell_to_text(cell)`, viewed in the cell when it holds a text, else written into `scratch`.
std::string_view cell_text_in(const xlsx::Cell& cell, std::string& scratch) {
  // The returned view points into the cell or into `scratch`, so it must be used before the cell
  // goes away or `scratch` is written again. read_rows shares one `scratch` between its columns
  // and parses each view before asking for the next.
  if (const auto* s = std::get_if<std::string>(&cell)) return trim_ws(*s);
  if (const auto* d = std::get_if<xlsx::IsoDateTime>(&cell)) return trim_ws(d->text);
  scratch = cell_to_text(cell);
  return scratch;
}

// The number a cell holds when its text would read back as that same number: whole numbers below
// 10^15, and doubles that are zero or normal (a subnormal's text reads as out of range).
std::optional<double> exact_number(const xlsx::Cell& cell) {
  // Whole numbers below 10^15 are under 2^53, so the conversion to double is exact. Larger ones,
  // infinities and NaN give nothing here and take the path through text instead.
  if (const auto* i = std::get_if<std::int64_t>(&cell))
    if (*i > -1'000'000'000'000'000 && *i < 1'000'000'000'000'000) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&cell))
    if (*d == 0 || std::fpclassify(*d) == FP_NORMAL) return *d;
  return std::nullopt;
}

ParsedImport read_rows(const xlsx::Range& range, const HeaderRow& header) {
  ParsedImport out;
  // Cannot wrap: find_header_row accepts a header only when at least one row exists below it.
  out.rows.reserve(range.rows - header.row - 1);
  // A units row under the header names the columns with it; it holds no measurement.
  std::vector<std::string> units;
  if (header.row + 1 < range.rows) units = cells_to_texts(range.row(header.row + 1));
  // An empty `units` also serves as the flag for "no units row" when the first data row is chosen
  // below. With the header at index 4 and a units row at 5, reading starts at index 6, which is
  // reported as row 7.
  if (!is_units_line(units)) units.clear();
  HeadingUnit named = heading_unit({&units, &header.labels}, header.temperature_column);
  CelsiusReader celsius_reader(header.temperature_column, named.unit, std::move(named.heading));
  // The highest column index that a row must contain. With columns 0, 1 and 2 this is 2, so a row
  // of two cells is refused with the message that at least 3 are expected.
  std::size_t widest = std::max(header.timestamp_column, header.temperature_column);
  if (header.humidity_column) widest = std::max(widest, *header.humidity_column);
  // The texts of a row are written out only for a warning; the cells read are viewed in place.
  std::string scratch;
  for (std::size_t r = header.row + (units.empty() ? 1 : 2); r < range.rows; ++r) {
    const std::uint64_t row_number = r + 1;
    const auto row = range.row(r);
    // Only the warnings a report shows are kept: a small workbook can hold a million bad rows.
    const auto warn = [&](auto reason) {
      // The reason arrives as a callable, so neither it nor the joined row is built for a warning
      // that is only counted.
      if (out.warnings.size() < kReportedWarnings) {
        out.warnings.push_back(new_import_warning(row_number, join_texts(cells_to_texts(row)), reason()));
      } else {
        ++out.warnings_not_kept;
      }
    };
    // Comes before the width check so that a short blank row is passed over silently instead of
    // being reported as too narrow.
    if (std::all_of(row.begin(), row.end(), blank_cell)) continue;
    if (row.size() <= widest) {
      warn([&] {
        return to_decimal(row.size()) + " colonne(s) trouvée(s), au moins " + to_decimal(widest + 1) +
               " attendue(s)";
      });
      continue;
    }
    const auto when = parse_workbook_timestamp(cell_text_in(row[header.timestamp_column], scratch));
    if (!when) {
      warn([&] {
        return "horodatage illisible (« " + quoted_excerpt(cell_to_text(row[header.timestamp_column])) +
               " », attendu « AAAA-MM-JJ HH:MM:SS »)";
      });
      continue;
    }
    const xlsx::Cell& temp = row[header.temperature_column];
    // Both branches go through the same CelsiusReader, so the unit taken from the headings applies
    // whether the cell holds a number or a text.
    const auto number = exact_number(temp);
    const auto celsius = number ? std::optional<double>(celsius_reader.read_number(*number))
                                : celsius_reader.read(cell_text_in(temp, scratch));
    if (!celsius) {
      warn([&] { return "température illisible (« " + quoted_excerpt(cell_to_text(temp)) + " »)"; });
      continue;
    }
    // Tested on the converted value, while the warning quotes the cell as it was given.
    if (!plausible_celsius(*celsius)) {
      warn([&] { return implausible_temperature_reason(header.temperature_column + 1, cell_to_text(temp)); });
      continue;
    }
    // Humidity is optional: an unreadable value leaves it empty and the row is still kept, unlike
    // an unreadable timestamp or temperature.
    std::optional<double> humidity;
    if (header.humidity_column) {
      const xlsx::Cell& cell = row[*header.humidity_column];
      const auto value = exact_number(cell);
      humidity = value ? value : parse_numeric_value(cell_text_in(cell, scratch));
    }
    out.rows.push_back(ParsedMeasurement{*when, *celsius, humidity, row_number});
  }
  celsius_reader.add_notes(out.notes);
  out.date_order = DateOrderEvidence{};
  // The workbook scanner reads only year-month-day, so no row can be evidence for day-first or
  // month-first. The order is a fixed value, and every kept row is counted as an ISO hit.
  out.date_order.order = store::DateOrder::DayFirst;
  out.date_order.iso_hits = out.rows.size();
  return out;
}

// Decides which refusal of a single sheet may replace the general "not an Elitech workbook" error
// when no header is found. Sheets refused for other reasons are passed over.
bool refusal_worth_telling(xlsx::XlsxErrorKind kind) {
  return kind == xlsx::XlsxErrorKind::Damaged || kind == xlsx::XlsxErrorKind::LimitExceeded ||
         kind == xlsx::XlsxErrorKind::Encrypted;
}

}  // namespace

// Converted date serials come out in the layout that parse_workbook_timestamp reads. A date held
// as a bare number does not: 45357.5 is written as "45357.5" and is not a timestamp.
std::string cell_to_text(const xlsx::Cell& cell) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          return to_decimal(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return double_text(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return std::string(trim_ws(v));
        } else if constexpr (std::is_same_v<T, xlsx::IsoDateTime> || std::is_same_v<T, xlsx::IsoDuration>) {
          return std::string(trim_ws(v.text));
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, xlsx::DateTimeSerial>) {
          const auto parts = xlsx::serial_to_datetime(v.serial, v.date1904);
          return parts ? datetime_text(*parts) : std::string();
        } else {
          return std::string();  // empty, error
        }
      },
      cell);
}

// Gives one text per cell, empty ones included, so that an index into the result is still the
// column number.
std::vector<std::string> cells_to_texts(std::span<const xlsx::Cell> row) {
  std::vector<std::string> out;
  out.reserve(row.size());
  for (const auto& c : row) out.push_back(cell_to_text(c));
  return out;
}

// At most one of the two attempts can succeed: "14:30" fails the first for lack of seconds, and
// "14:30:15" would leave text over in the second.
std::optional<NaiveDateTime> parse_workbook_timestamp(std::string_view text) {
  const std::string_view s = trim_ws(text);
  if (auto v = scan_timestamp(s, true)) return v;
  return scan_timestamp(s, false);
}

namespace {

// Walks the label/value pairs of a sheet, row by row: a text holding a letter is a key, the next
// non-empty text to its right its value; `visit(key, value)` gets both trimmed.
template <class Visit>
void walk_summary_pairs(const xlsx::Range& range, Visit&& visit) {
  std::vector<std::string> texts;
  for (std::size_t r = 0; r < range.rows; ++r) {
    texts = cells_to_texts(range.row(r));
    std::size_t i = 0;
    // With the cells "Model", "", "X1", "Serial", "42" this visits (Model, X1) and then (Serial,
    // 42). Moving past the value keeps "X1", which also holds a letter, from being read as a key.
    while (i < texts.size()) {
      const std::string_view key = trim_ws(texts[i]);
      if (!contains_letter(key)) {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < texts.size() && trim_ws(texts[j]).empty()) ++j;
      // A key with nothing to its right ends the row and is not reported.
      if (j == texts.size()) break;
      visit(key, trim_ws(texts[j]));
      i = j + 1;
    }
  }
}

// The metadata of pairs given one by one: each value keeps the pair of the earliest key matched
// so far, so that the pairs need not be kept.
class MetadataReader {
 public:
  void add(std::string_view key, std::string_view given_value) {
    // The count goes up for every pair, but only the first kListedSummaryPairs are stored, which
    // bounds the memory used. This and the search for "elitech" come before the "N/A" test, so
    // pairs without a usable value still take part in both.
    if (metadata_.summary_pair_count++ < kListedSummaryPairs) metadata_.summary_pairs.emplace_back(key, given_value);
    const std::string folded = fold_summary_key(key);
    metadata_.names_elitech = metadata_.names_elitech || folded.find("elitech") != std::string::npos ||
                              utf8::lowercase(given_value).find("elitech") != std::string::npos;
    const std::string_view value = trim_ws(given_value);
    if (value.empty() || value == "N/A") return;
    for (Found* f : {&serial_, &interval_, &sensor_, &model_}) {
      // Only a key earlier in the list than the one already matched can replace a value, so equal
      // matches keep the first. If "Serial" gives A and "S/N" later gives B, B wins; a further
      // "S/N" is ignored.
      for (std::size_t k = 0; k < f->keys.size() && k < f->key; ++k) {
        if (folded.find(f->keys[k]) == std::string::npos) continue;
        f->key = k;
        f->value = std::string(value);
        break;
      }
    }
  }

  // Moves the collected values out, so call it once, after the last pair.
  WorkbookMetadata finish() {
    metadata_.logger_serial = serial_.take();
    if (const auto interval = interval_.take()) metadata_.sample_interval_seconds = parse_sample_interval(*interval);
    metadata_.sensor_type = sensor_.take();
    metadata_.device_model = model_.take();
    return std::move(metadata_);
  }

 private:
  struct Found {
    explicit Found(std::span<const std::string_view> k) : keys(k) {}
    std::span<const std::string_view> keys;
    std::size_t key = SIZE_MAX;  // the earliest key matched, SIZE_MAX when none
    std::string value;
    std::optional<std::string> take() {
      if (key == SIZE_MAX) return std::nullopt;
      return std::move(value);
    }
  };
  Found serial_{kSerialKeys};
  Found interval_{kIntervalKeys};
  Found sensor_{kSensorKeys};
  Found model_{kModelKeys};
  WorkbookMetadata metadata_;
};

}  // namespace

// `data_sheet_index` counts within `sheets`, which lacks the refused sheets, and not within the
// workbook's full list of names. The first sheet with any pair is taken, even if none of its keys
// is a known one.
std::optional<SummarySheet> find_summary_sheet(const std::vector<xlsx::SheetRange>& sheets,
                                               std::size_t data_sheet_index) {
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    if (i == data_sheet_index) continue;
    MetadataReader reader;
    walk_summary_pairs(sheets[i].range, [&](std::string_view key, std::string_view value) { reader.add(key, value); });
    WorkbookMetadata metadata = reader.finish();
    if (metadata.summary_pair_count > 0) return SummarySheet{sheets[i].name, std::move(metadata)};
  }
  return std::nullopt;
}

std::string fold_summary_key(std::string_view key) {
  const std::string lower = utf8::lowercase(trim_ws(key));
  std::string out;
  out.reserve(lower.size());
  for (std::size_t pos = 0; pos < lower.size();) {
    const auto ch = utf8::decode_at(lower, pos);
    char folded = 0;
    for (const auto& [accented, plain] : kFolds)
      if (ch.code == accented) folded = plain;
    // Anything without a fold, invalid bytes included, is copied unchanged. "Numéro de Série"
    // becomes "numero de serie", which matches a serial key.
    if (ch.valid && folded) {
      out += folded;
    } else {
      out.append(lower, pos, ch.length);
    }
    pos += ch.length;
  }
  return out;
}

bool is_elitechlog_summary(const WorkbookMetadata& m) {
  return m.names_elitech ||
         (m.logger_serial && m.sample_interval_seconds && (m.device_model || m.sensor_type));
}

WorkbookMetadata workbook_metadata_from_pairs(const SummaryPairs& pairs) {
  MetadataReader reader;
  for (const auto& [key, value] : pairs) reader.add(key, value);
  return reader.finish();
}

Result<ElitechWorkbookParse, ImportError> read_elitech_workbook(std::span<const std::uint8_t> bytes) {
  return read_elitech_workbook(bytes, xlsx::Limits{});
}

Result<ElitechWorkbookParse, ImportError> read_elitech_workbook(std::span<const std::uint8_t> bytes,
                                                                const xlsx::Limits& limits) {
  if (bytes.empty()) return err(ImportError::of(ImportError::Kind::EmptyFile));
  auto workbook = xlsx::open_workbook(bytes, limits);
  if (!workbook) return err(unreadable_workbook(workbook.error()));

  ElitechWorkbookParse out;
  out.sheet_names = workbook->sheet_names();
  // Each sheet is read once: the reader's byte budget counts every read.
  std::vector<xlsx::SheetRange> sheets;
  std::optional<xlsx::XlsxError> first_refusal;
  // A refused sheet is left out and the others are still tried; only the first refusal worth
  // telling is remembered. From here on, positions in `sheets` and in `out.sheet_names` may
  // differ.
  for (const auto& name : out.sheet_names) {
    auto range = workbook->read_sheet(name);
    if (range) {
      sheets.push_back({name, std::move(*range)});
    } else if (!first_refusal && refusal_worth_telling(range.error().kind)) {
      first_refusal = std::move(range.error());
    }
  }

  std::optional<HeaderRow> header;
  std::size_t data_index = 0;
  for (; data_index < sheets.size(); ++data_index) {
    header = find_header_row(sheets[data_index].range);
    if (header) break;
  }
  if (!header) {
    // A damaged or oversized sheet says more than "no timestamp column" would.
    if (first_refusal) return err(unreadable_workbook(*first_refusal));
    return err(ImportError::of(ImportError::Kind::NotElitechWorkbook));
  }
  const xlsx::Range& data = sheets[data_index].range;
  // Must run before the labels are moved out of the header below, since read_rows looks in them
  // for the temperature unit.
  out.parsed = read_rows(data, *header);
  // When every row was refused, the whole import fails and the warnings gathered so far are
  // dropped with it.
  if (out.parsed.rows.empty()) return err(ImportError::no_data_rows(data.rows));
  out.data_sheet = sheets[data_index].name;
  out.header_labels = std::move(header->labels);
  out.total_rows = data.rows;

  // The summary is optional: without one, the metadata stays empty and the measurements are still
  // returned.
  if (auto summary = find_summary_sheet(sheets, data_index)) {
    out.summary_sheet = std::move(summary->name);
    out.metadata = std::move(summary->metadata);
    out.elitechlog_summary = is_elitechlog_summary(out.metadata);
  }
  out.anomalies = detect_temperature_jumps(out.parsed.rows);
  return out;
}

}  // namespace nvs::import
