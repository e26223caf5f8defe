/*
 * Opens a workbook from its bytes and turns its worksheets into ranges on request. open_workbook
 * sorts out other file kinds, sets the memory budget and opens the archive; workbook_part then
 * finds the main part, whose name load needs to gather sheet names, relations, number formats and
 * shared strings in Impl. No cell is read at that stage: read_sheet and read_all_sheets go through
 * read_sheet_guarded, which lends Impl's state to read_sheet_part. The free functions resolve part
 * names, classify number formats and convert serial dates.
 */
#include "xlsx/xlsx_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "xlsx/archive.h"
#include "xlsx/budget.h"
#include "xlsx/ole.h"
#include "xlsx/sheet_reader.h"
#include "xlsx/strings.h"

namespace nvs::xlsx {

namespace {

XlsxError fail(XlsxErrorKind kind, std::string description) { return XlsxError{kind, std::move(description)}; }

// The size test comes first because the subtraction would wrap for a text shorter than the tail.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// ---- part names

std::string normalize_path(std::string_view path) {
  // Keeps the segments that count: "/xl/worksheets/../styles.xml" gives "xl/styles.xml". A ".."
  // with nothing before it is dropped, so a path cannot climb above the archive root, and the
  // result has no leading slash.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // `<=` allows a last round on an empty segment, when the path is empty or ends in a slash; it
  // adds nothing.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// The slash is kept so that a name can be appended directly: "xl/workbook.xml" gives "xl/", and a
// part at the root gives an empty folder.
std::string folder_of(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// The relations of "xl/workbook.xml" are in "xl/_rels/workbook.xml.rels".
std::string rels_of(std::string_view part) {
  const auto slash = part.rfind('/');
  const auto file = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return folder_of(part) + "_rels/" + std::string(file) + ".rels";
}

// A leading slash counts from the archive root, anything else from the base folder: with "xl/",
// both "/xl/styles.xml" and "styles.xml" give "xl/styles.xml".
std::string resolve_target(std::string_view base_folder, std::string_view target) {
  if (!target.empty() && target.front() == '/') return normalize_path(target);
  return normalize_path(std::string(base_folder) + std::string(target));
}

// ---- cell formats

// The built-in number formats: 14 to 22 and 45 to 47 show dates and times, 46 ("[h]:mm:ss") an
// elapsed time.
NumberFormat builtin_format(unsigned id) {
  // Tested before the ranges, since 45 to 47 would take it as a date.
  if (id == 46) return NumberFormat::Duration;
  if ((id >= 14 && id <= 22) || (id >= 45 && id <= 47)) return NumberFormat::DateTime;
  return NumberFormat::Number;
}

}  // namespace

// ---- public helpers

std::optional<CellRef> parse_cell_ref(std::string_view ref) {
  // Letters are base-26 digits running from 1 to 26: "AB12" gives column 1 * 26 + 2 = 28 and row
  // 12, returned zero-based as row 11, column 27. Three letters at most are read; a fourth stands
  // where the row should start and makes the reference fail.
  std::size_t i = 0;
  std::uint32_t col = 0;
  while (i < ref.size() && i < 3) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + std::uint32_t(c - 'A' + 1);
    ++i;
  }
  if (i == 0 || col > kMaxSheetCols) return std::nullopt;
  // A '$' is accepted between column and row, as in "A$1", but not in front: "$A$1" has already
  // failed for want of a letter.
  if (i < ref.size() && ref[i] == '$') ++i;
  // The row: digits, white space after them allowed.
  std::uint32_t row = 0;
  const std::size_t digits = i;
  for (; i < ref.size() && ref[i] >= '0' && ref[i] <= '9'; ++i) {
    row = row * 10 + std::uint32_t(ref[i] - '0');
    // Checked at each digit, so that a long run of digits is refused before it can wrap round.
    if (row > kMaxSheetRows) return std::nullopt;
  }
  // Row 0 is refused because rows are numbered from 1, and `row - 1` below would wrap.
  if (i == digits || row == 0 || !trim_space(ref.substr(i)).empty()) return std::nullopt;
  return CellRef{row - 1, col - 1};
}

// One pass over the first section: a date letter is only noted, while an elapsed-time bracket
// settles the answer at once. "yyyy-mm-dd" is DateTime, "[h]:mm" Duration and "0.00" Number; the
// letters in "0 \"days\"" are quoted and do not count.
NumberFormat number_format_of(std::string_view code) {
  bool quoted_text = false, date = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted_text) {
      if (c == '"') quoted_text = false;
      continue;
    }
    switch (c) {
      case '"':
        quoted_text = true;
        break;
      case '\\':
      case '_':
      case '*':
        ++i;  // the next character is shown as is, or pads
        break;
      case ';':
        i = code.size();  // only the first section decides
        break;
      case '[': {
        const auto close = code.find(']', i);
        // An unclosed bracket makes the whole code a plain number, even after date letters.
        if (close == std::string_view::npos) return NumberFormat::Number;
        // The letters must all be the same, case aside: "[hh]" is elapsed time, "[hm]" is not.
        // Empty brackets are excluded explicitly because all_of accepts an empty range. Other
        // brackets are skipped whole, so the 'd' of "[Red]" is not taken for a day.
        const auto inside = code.substr(i + 1, close - i - 1);
        // Elapsed time ([h], [mm], [ss]); colours, locales and conditions say nothing.
        if (!inside.empty() && std::all_of(inside.begin(), inside.end(), [&](char x) {
              return (x == 'h' || x == 'H' || x == 'm' || x == 'M' || x == 's' || x == 'S') &&
                     (x | 0x20) == (inside.front() | 0x20);
            }))
          return NumberFormat::Duration;
        i = close;
        break;
      }
      default:
        // The bit 0x20 folds upper-case ASCII letters onto lower case.
        switch (c | 0x20) {
          case 'y':
          case 'm':
          case 'd':
          case 'h':
          case 's':
            date = true;
            break;
          default:
            break;
        }
    }
  }
  return date ? NumberFormat::DateTime : NumberFormat::Number;
}

// Rounds to whole milliseconds, then writes hours, minutes and seconds, leaving out those that are
// zero. Days are not split off: 1.5 gives "PT36H".
std::optional<std::string> serial_to_iso_duration(double days) {
  const double ms_d = std::round(days * 86'400'000.0);
  // Written as a negated range so that NaN, which fails both comparisons, is refused along with
  // values that do not fit in 64 bits; casting those would be undefined.
  if (!(ms_d > -9.2233720368547758e18 && ms_d < 9.2233720368547758e18)) return std::nullopt;
  const auto signed_ms = static_cast<std::int64_t>(ms_d);
  const std::uint64_t ms =
      signed_ms < 0 ? std::uint64_t(0) - std::uint64_t(signed_ms) : std::uint64_t(signed_ms);
  const std::uint64_t hours = ms / 3'600'000, minutes = ms / 60'000 % 60, seconds = ms / 1000 % 60,
                      millis = ms % 1000;
  std::string out = signed_ms < 0 ? "-PT" : "PT";
  if (hours > 0) out += std::to_string(hours) + "H";
  if (minutes > 0) out += std::to_string(minutes) + "M";
  // A zero duration still needs one component and becomes "PT0S".
  if (seconds > 0 || millis > 0 || ms == 0) {
    out += std::to_string(seconds);
    if (millis > 0) {
      // Adding 1000 keeps the leading zeros: 50 ms gives "1050", then "050", then "05". The
      // trimming loop stops because millis is not zero here.
      std::string frac = std::to_string(1000 + millis).substr(1);
      while (frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    out += "S";
  }
  return out;
}

std::optional<DateTimeParts> serial_to_datetime(double serial, bool date1904) {
  double v = serial;
  // The two date systems start 1462 days apart. The shift comes before the test against 60, so
  // that a 1904 serial from zero up is not moved by the extra day too.
  if (date1904) v += 1462;
  // The 1900 system counts a 29 February 1900 that did not exist, so serials before it are one day
  // short of a count from 1899-12-30: 1 becomes 2, which is 1900-01-01, while 61 is left alone and
  // is 1900-03-01.
  if (v < 60) v += 1;
  double ms_d = std::round(v * 86'400'000.0);  // halves away from zero
  // NaN is read as zero, midnight on 1899-12-30; infinities are refused by the next test.
  if (std::isnan(ms_d)) ms_d = 0;
  if (!(ms_d >= -9.2233720368547758e18 && ms_d < 9.2233720368547758e18)) return std::nullopt;
  const auto ms = static_cast<std::int64_t>(ms_d);
  constexpr std::int64_t kDayMs = 86'400'000;
  std::int64_t days = ms / kDayMs;
  std::int64_t rest = ms % kDayMs;
  // Division truncates towards zero, so a negative time is moved to the day before: -0.25 day
  // gives day 0 and -6 hours, corrected to day -1 at 18:00.
  if (rest < 0) {
    rest += kDayMs;
    --days;
  }
  // Days since 1970-01-01 of 1899-12-30 is -25569; civil date from day count.
  const std::int64_t z = days - 25'569 + 719'468;
  // The count now starts on 1 March of year 0, which puts the leap day at the end of a year, and
  // is cut into eras of 400 years, or 146,097 days. The adjustment for negative z makes the
  // division round down, so `doe` stays between 0 and 146,096.
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months run from March = 0 to February = 11. Serial 45292 has z = 739,191, era 5, doe 8706, yoe
  // 23 and doy 306, hence mp 10 and day 1: January.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year: 23 + 2000 + 1 = 2024 in that example.
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  // The years that std::chrono::year can hold.
  if (y < -32'767 || y > 32'767) return std::nullopt;
  DateTimeParts out;
  out.year = int(y);
  out.month = unsigned(m);
  out.day = unsigned(d);
  out.hour = unsigned(rest / 3'600'000);
  out.minute = unsigned(rest / 60'000 % 60);
  out.second = unsigned(rest / 1000 % 60);
  out.millisecond = unsigned(rest % 1000);
  return out;
}

// ---- the workbook

struct Workbook::Impl {
  // The archive is opened on this copy, not on the caller's span.
  std::vector<std::uint8_t> bytes;
  std::optional<Archive> archive;
  Limits limits;
  // Charged for sheet names, relation ids and targets, part names and shared strings while
  // loading, then passed on to the sheet reader.
  HeldMemory memory;
  // Runs parallel to sheet_parts: one index means the same sheet in both, so an entry added to one
  // needs its counterpart in the other.
  std::vector<std::string> names;
  std::vector<std::string> sheet_parts;  // empty when the sheet is not a worksheet
  bool date1904 = false;
  SharedStrings shared;
  std::vector<NumberFormat> formats;  // of each cell format, in order

  template <class Visit>
  Result<bool, XlsxError> walk(const std::string& name, std::optional<XlsxError>& found, Visit&& visit) {
    return walk_part(*archive, name, true, found, std::forward<Visit>(visit));
  }

  // ---- the parts that describe the workbook

  Result<std::string, XlsxError> workbook_part() {
    // The first matching Override gives the main part. When none matches, a binary workbook is
    // reported as such, and otherwise the usual "xl/workbook.xml" is tried; load then reports it
    // if it is absent.
    const std::string name = "[Content_Types].xml";
    std::optional<XlsxError> found;
    bool in_types = false, types_seen = false, binary = false;
    std::string main;
    auto read = walk(name, found, [&](const XmlEvent& e) {
      const auto d = e.depth;
      if (e.kind == XmlEvent::Kind::Start) {
        if (d == 1 && !types_seen && e.name == "Types") in_types = types_seen = true;
        if (d == 2 && in_types && main.empty() && e.name == "Override") {
          const auto type = e.attributes.get_or_empty("ContentType");
          if (type.find("sheet.binary") != std::string_view::npos) binary = true;
          // Ordinary workbooks have "spreadsheetml" in this type and macro-enabled ones
          // "ms-excel"; the ".main+xml" tail keeps out worksheets, styles and the rest.
          if (ends_with(type, ".main+xml") && (type.find("spreadsheetml") != std::string_view::npos ||
                                               type.find("ms-excel") != std::string_view::npos))
            main = normalize_path(e.attributes.get_or_empty("PartName"));
        }
      } else if (e.kind == XmlEvent::Kind::End && d == 0) {
        in_types = false;
      }
    });
    if (!read) return err(std::move(read.error()));
    if (!*read)
      return err(fail(XlsxErrorKind::NotWorkbook, "l'archive zip n'a pas de partie [Content_Types].xml"));
    if (!main.empty()) return main;
    if (binary) return err(fail(XlsxErrorKind::NotWorkbook, "classeur binaire (xlsb), non pris en charge"));
    return std::string("xl/workbook.xml");
  }

  // Sheets refer to their parts by relation id, so the ids are gathered first and matched once the
  // relations have been read. Styles and shared strings are found through the same relations.
  Result<void, XlsxError> load(const std::string& part) {
    // The sheets: names and relation ids.
    std::vector<std::string> ids;
    std::optional<XlsxError> found;
    bool in_book = false, book_seen = false, in_sheets = false, sheets_seen = false, pr_seen = false;
    auto read = walk(part, found, [&](const XmlEvent& e) {
      const auto d = e.depth;
      // An End event has the depth of the parent: 0 closes the root and 1 closes one of its
      // children, such as <sheets>.
      if (e.kind == XmlEvent::Kind::End) {
        if (d == 0) in_book = false;
        if (d == 1) in_sheets = false;
        return;
      }
      if (e.kind != XmlEvent::Kind::Start) return;
      if (d == 1 && !book_seen && e.name == "workbook") in_book = book_seen = true;
      if (d == 2 && in_book && !pr_seen && e.name == "workbookPr") {
        pr_seen = true;
        const auto flag = e.attributes.get_or_empty("date1904");
        date1904 = flag == "1" || iequals(flag, "true");
      }
      if (d == 2 && in_book && !sheets_seen && e.name == "sheets") in_sheets = sheets_seen = true;
      if (d == 3 && in_sheets && e.name == "sheet") {
        if (names.size() >= limits.max_entries) {
          found = fail(XlsxErrorKind::LimitExceeded, "plus de " + std::to_string(limits.max_entries) + " feuilles");
          return;
        }
        const auto name = e.attributes.get_or_empty("name");
        const auto id = e.attributes.namespaced_or_empty("id");
        // The cost is charged before the strings are stored, and a refusal stores neither, which
        // keeps `names` and `ids` the same length.
        if (auto held_ok = memory.hold(string_cost(name.size()) + string_cost(id.size())); !held_ok) {
          found = std::move(held_ok.error());
          return;
        }
        names.emplace_back(name);
        ids.emplace_back(id);
      }
    });
    if (!read) return err(std::move(read.error()));
    if (!*read) return err(fail(XlsxErrorKind::NotWorkbook, "partie " + quoted(part) + " absente"));
    if (!book_seen) return err(fail(XlsxErrorKind::NotWorkbook, quoted(part) + " ne décrit pas un classeur"));

    // Relations of the workbook: id -> (type, part)
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> rels;
    const auto rels_name = rels_of(part);
    const auto base = folder_of(part);
    bool in_rels = false, rels_seen = false;
    auto rels_read = walk(rels_name, found, [&](const XmlEvent& e) {
      const auto d = e.depth;
      if (e.kind == XmlEvent::Kind::End && d == 0) in_rels = false;
      if (e.kind != XmlEvent::Kind::Start) return;
      if (d == 1 && !rels_seen && e.name == "Relationships") in_rels = rels_seen = true;
      if (d != 2 || !in_rels || e.name != "Relationship") return;
      // An external target lies outside the archive. A sheet that points to one finds no relation
      // below and gets an empty part.
      if (iequals(e.attributes.get_or_empty("TargetMode"), "External")) return;
      if (rels.size() >= limits.max_entries) {
        found = fail(XlsxErrorKind::LimitExceeded,
                     "plus de " + std::to_string(limits.max_entries) + " relations dans " + quoted(rels_name));
        return;
      }
      const auto id = e.attributes.get_or_empty("Id");
      const auto type = e.attributes.get_or_empty("Type");
      auto target = resolve_target(base, e.attributes.get_or_empty("Target"));
      if (auto held_ok = memory.hold(string_cost(id.size()) + string_cost(type.size()) + string_cost(target.size()) + 64);
          !held_ok) {
        found = std::move(held_ok.error());
        return;
      }
      // emplace keeps the first relation of a repeated Id; a later one is charged but changes
      // nothing.
      rels.emplace(std::string(id), std::pair{std::string(type), std::move(target)});
    });
    if (!rels_read) return err(std::move(rels_read.error()));
    if (!*rels_read) return err(fail(XlsxErrorKind::NotWorkbook, "partie " + quoted(rels_name) + " absente"));

    for (const auto& id : ids) {
      const auto it = rels.find(std::string_view(id));
      // A sheet without a worksheet relation, a chart sheet for instance, gets an empty name
      // instead of being skipped, so the indexes stay aligned and the sheet is still listed.
      // Comparing only the tail of the type accepts any namespace prefix.
      sheet_parts.push_back(it != rels.end() && ends_with(it->second.first, "/worksheet") ? it->second.second
                                                                                          : std::string());
      NVS_TRY(memory.hold(string_cost(sheet_parts.back().size())));
    }

    // The map is walked in the order of ids, not of the file. If several styles parts exist, the
    // last one walked sets the formats.
    for (const auto& [id, rel] : rels) {
      if (ends_with(rel.first, "/styles")) {
        NVS_TRY(load_styles(rel.second));
      } else if (ends_with(rel.first, "/sharedStrings")) {
        NVS_TRY(read_shared_strings(*archive, rel.second, limits, memory, shared));
      }
    }
    return {};
  }

  // Cell formats point to number formats by id. Their ids are collected during the walk and
  // resolved after it, so the order of <numFmts> and <cellXfs> in the part does not matter.
  Result<void, XlsxError> load_styles(const std::string& part) {
    // Stands for a missing or unreadable id. The entry is kept because cell formats are known by
    // their position; it ends up as a plain number.
    constexpr std::uint32_t kNoFormat = std::numeric_limits<std::uint32_t>::max();
    std::map<unsigned, NumberFormat> custom;
    std::vector<std::uint32_t> ids;  // the number format of each cell format, in order
    std::optional<XlsxError> found;
    bool in_sheet = false, sheet_seen = false, in_fmts = false, fmts_seen = false, in_xfs = false, xfs_seen = false;
    const auto too_many = [&] {
      return fail(XlsxErrorKind::LimitExceeded,
                  "plus de " + std::to_string(limits.max_styles) + " styles dans " + quoted(part));
    };
    auto read = walk(part, found, [&](const XmlEvent& e) {
      const auto d = e.depth;
      if (e.kind == XmlEvent::Kind::End) {
        if (d == 0) in_sheet = false;
        if (d == 1) in_fmts = in_xfs = false;
        return;
      }
      if (e.kind != XmlEvent::Kind::Start) return;
      if (d == 1 && !sheet_seen && e.name == "styleSheet") in_sheet = sheet_seen = true;
      if (d == 2 && in_sheet && !fmts_seen && e.name == "numFmts") in_fmts = fmts_seen = true;
      if (d == 2 && in_sheet && !xfs_seen && e.name == "cellXfs") in_xfs = xfs_seen = true;
      if (d == 3 && in_fmts && e.name == "numFmt") {
        if (const auto id = parse_uint<unsigned>(e.attributes.get_or_empty("numFmtId"))) {
          custom[*id] = number_format_of(e.attributes.get_or_empty("formatCode"));
          // Checked after the insertion, so a redefined id replaces its format without counting
          // twice.
          if (custom.size() > limits.max_styles) found = too_many();
        }
      }
      if (d == 3 && in_xfs && e.name == "xf") {
        if (ids.size() >= limits.max_styles) {
          found = too_many();
          return;
        }
        ids.push_back(parse_uint<std::uint32_t>(e.attributes.get_or_empty("numFmtId")).value_or(kNoFormat));
      }
    });
    if (!read) return err(std::move(read.error()));
    // Without a styles part, `formats` is left as it was.
    if (!*read) return {};
    formats.clear();
    for (const auto id : ids) {
      NumberFormat format = NumberFormat::Number;
      if (id != kNoFormat) {
        const auto it = custom.find(id);
        // The workbook's own definition goes before the built-in one: if it defines id 14 as
        // "0.00", those cells are numbers and not dates.
        format = it != custom.end() ? it->second : builtin_format(id);
      }
      formats.push_back(format);
    }
    return {};
  }

  // ---- sheets

  Result<Range, XlsxError> read_sheet_guarded(std::size_t index) {
    const auto& part = sheet_parts[index];
    if (part.empty())
      return err(fail(XlsxErrorKind::NotWorkbook, "la feuille " + quoted(names[index]) + " n'est pas une feuille de calcul"));
    // The context only borrows from this Impl, for the length of the call. A failed allocation is
    // returned as an exceeded limit, so callers handle it like any other error.
    try {
      return read_sheet_part(SheetContext{*archive, limits, memory, shared, formats, date1904}, part,
                             names[index]);
    } catch (const std::bad_alloc&) {
      return err(fail(XlsxErrorKind::LimitExceeded, "mémoire insuffisante"));
    }
  }
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moves and destructor are defined here because Impl must be complete where its unique_ptr may
// delete it. A Workbook that was moved from has no Impl, and its accessors must not be called.
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

const std::vector<std::string>& Workbook::sheet_names() const { return impl_->names; }
bool Workbook::date1904() const { return impl_->date1904; }

// The name must match exactly, case included; among sheets of the same name, the first is read.
Result<Range, XlsxError> Workbook::read_sheet(std::string_view name) {
  const auto it = std::find(impl_->names.begin(), impl_->names.end(), name);
  if (it == impl_->names.end())
    return err(fail(XlsxErrorKind::NoSuchSheet, "feuille " + quoted(name) + " introuvable"));
  return impl_->read_sheet_guarded(std::size_t(it - impl_->names.begin()));
}

// A sheet that cannot be read is left out and its error dropped, so the result can be shorter than
// sheet_names(): match entries by name, not by position. read_sheet gives the error of a single
// sheet.
std::vector<SheetRange> Workbook::read_all_sheets() {
  std::vector<SheetRange> out;
  for (std::size_t i = 0; i < impl_->names.size(); ++i) {
    auto range = impl_->read_sheet_guarded(i);
    if (range) out.push_back({impl_->names[i], std::move(*range)});
  }
  return out;
}

Result<Workbook, XlsxError> open_workbook(std::span<const std::uint8_t> bytes, const Limits& limits) {
  if (bytes.empty()) return err(fail(XlsxErrorKind::NotZip, "fichier vide"));
  // Asked before the zip signature, so that encrypted and .xls files get their own error rather
  // than "not a zip". Other OLE content goes on to the signature test.
  switch (ole_content(bytes)) {
    case OleContent::EncryptedPackage:
      return err(fail(XlsxErrorKind::Encrypted, "classeur protégé par mot de passe (conteneur OLE chiffré)"));
    case OleContent::LegacyWorkbook:
      return err(fail(XlsxErrorKind::LegacyWorkbook, "classeur Excel 97–2003 (format binaire .xls)"));
    case OleContent::Other:
    case OleContent::NotOle:
      break;
  }
  // The signature of a zip's first local file header, "PK" 3 4. An archive without entries starts
  // differently and is refused here.
  if (bytes.size() < 4 || bytes[0] != 0x50 || bytes[1] != 0x4B || bytes[2] != 0x03 || bytes[3] != 0x04)
    return err(fail(XlsxErrorKind::NotZip, "ce n'est pas une archive zip"));
  try {
    auto impl = std::make_unique<Workbook::Impl>();
    impl->limits = limits;
    // The share that grows with the workbook is a whole number of mebibytes, so that a refusal reads well.
    const std::uint64_t scaled = (limits.held_bytes_per_byte * bytes.size() + (1u << 20) - 1) / (1u << 20) * (1u << 20);
    // The larger of the two applies, so a small file still gets max_held_bytes. At 10 held bytes
    // per byte, 300,000 bytes scale to 3,000,000, rounded up to 3 MiB, or 3,145,728.
    impl->memory.budget = std::max(limits.max_held_bytes, scaled);
    // Copied before the archive is opened, so the caller's bytes need not outlive this call.
    impl->bytes.assign(bytes.begin(), bytes.end());
    auto archive = Archive::open(impl->bytes, limits);
    if (!archive) return err(std::move(archive.error()));
    impl->archive.emplace(std::move(*archive));
    auto part = impl->workbook_part();
    if (!part) return err(std::move(part.error()));
    if (auto loaded = impl->load(*part); !loaded) return err(std::move(loaded.error()));
    // Only the pointer moves: Impl and the bytes under its archive keep their addresses.
    return Workbook(std::move(impl));
  } catch (const std::bad_alloc&) {
    return err(fail(XlsxErrorKind::LimitExceeded, "mémoire insuffisante"));
  }
}

}  // namespace nvs::xlsx
