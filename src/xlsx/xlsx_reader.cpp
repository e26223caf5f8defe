#include "xlsx/xlsx_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "core/utf8.h"
#include "xlsx/archive.h"
#include "xlsx/xml_pull.h"

namespace nvs::xlsx {

namespace {

constexpr std::uint32_t kMaxRows = 1'048'576;
constexpr std::uint32_t kMaxCols = 16'384;

XlsxError fail(XlsxErrorKind kind, std::string description) { return XlsxError{kind, std::move(description)}; }

std::string_view trim(std::string_view s) {
  const auto* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

template <class T>
std::optional<T> parse_uint(std::string_view s) {
  T v{};
  s = trim(s);
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Code units escaped as "_xHHHH_" in cell texts.
std::optional<char32_t> escaped_unit(std::string_view s, std::size_t i) {
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return std::nullopt;
  unsigned v = 0;
  const auto [p, ec] = std::from_chars(s.data() + i + 2, s.data() + i + 6, v, 16);
  if (ec != std::errc{} || p != s.data() + i + 6) return std::nullopt;
  return char32_t(v);
}

std::string unescape_text(std::string text) {
  if (text.find("_x") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto unit = escaped_unit(text, i);
    if (!unit) {
      out += text[i++];
      continue;
    }
    i += 7;
    char32_t cp = *unit;
    if (cp >= 0xD800 && cp < 0xDC00) {
      auto low = escaped_unit(text, i);
      if (low && *low >= 0xDC00 && *low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        i += 7;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    utf8::append(out, cp);
  }
  return out;
}

// ---- part names

std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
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

std::string folder_of(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

std::string rels_of(std::string_view part) {
  const auto slash = part.rfind('/');
  const auto file = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return folder_of(part) + "_rels/" + std::string(file) + ".rels";
}

std::string resolve_target(std::string_view base_folder, std::string_view target) {
  if (!target.empty() && target.front() == '/') return normalize_path(target);
  return normalize_path(std::string(base_folder) + std::string(target));
}

// ---- cell values

bool is_integer_literal(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<double> parse_double(std::string_view s) {
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_builtin_date_format(unsigned id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

// Heap bytes of a string of `size` characters: none while it fits in the object itself, else the
// allocator's block (its header, 16-byte steps).
std::uint64_t text_cost(std::size_t size) { return size < 16 ? 0 : (size + 1 + 8 + 15) / 16 * 16; }
std::uint64_t string_cost(std::size_t size) { return sizeof(std::string) + text_cost(size); }

std::string first_chars(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

// The relationship id attribute ("r:id" whatever its prefix).
std::string_view relation_id(const XmlPull& xml) {
  for (const auto& a : xml.attributes()) {
    const auto colon = a.name.rfind(':');
    if (colon != std::string_view::npos && a.name.substr(colon + 1) == "id") return a.value;
  }
  return {};
}

// "A1:D100" (or "A1") as its first and last cells; none when unreadable or reversed.
std::optional<std::pair<CellRef, CellRef>> range_ref(std::string_view ref) {
  const auto colon = ref.find(':');
  const auto first = parse_cell_ref(ref.substr(0, colon));
  const auto last = colon == std::string_view::npos ? first : parse_cell_ref(ref.substr(colon + 1));
  if (!first || !last || last->row < first->row || last->col < first->col) return std::nullopt;
  return std::pair{*first, *last};
}

std::string_view attribute_or_empty(const XmlPull& xml, std::string_view name) {
  return xml.attribute(name).value_or(std::string_view());
}

XlsxError xml_failure(const std::string& part, const XmlPull& xml) {
  switch (xml.failure()) {
    case XmlFailure::Doctype:
      return fail(XlsxErrorKind::Damaged, "déclaration DOCTYPE refusée dans " + quoted(part));
    case XmlFailure::Encoding:
      return fail(XlsxErrorKind::Damaged, "encodage non pris en charge dans " + quoted(part) + " (UTF-8 attendu)");
    case XmlFailure::TooDeep:
      return fail(XlsxErrorKind::LimitExceeded, "XML imbriqué sur plus de " + std::to_string(kMaxXmlDepth) +
                                                    " niveaux dans " + quoted(part));
    case XmlFailure::TagTooLong:
      return fail(XlsxErrorKind::LimitExceeded, "balise XML de plus de " + mib(kMaxXmlTagBytes) + " dans " + quoted(part));
    case XmlFailure::Malformed:
      break;
  }
  return fail(XlsxErrorKind::Damaged,
              "XML invalide dans " + quoted(part) + " (octet " + std::to_string(xml.failure_offset()) + ")");
}

// Collects the text of a shared or inline string: its <t>, or the <t> of every rich-text run,
// phonetic runs left out. `depth` is the depth of the string's own element.
class RichText {
 public:
  void begin(std::size_t depth) {
    depth_ = depth;
    text_.clear();
    in_run_ = false;
    collecting_ = false;
  }
  // Every event inside the string's element.
  void on_event(const XmlPull& xml, const XmlEvent& e) {
    const std::size_t d = xml.depth();
    if (collecting_) {
      part_.on_event(e, d, t_depth_);
      if (e.kind == XmlEvent::Kind::End && d == t_depth_ - 1) {
        collecting_ = false;
        text_ += part_.text();
      }
      return;
    }
    if (e.kind == XmlEvent::Kind::Start && d == depth_ + 1) {
      in_run_ = e.name == "r";
      if (e.name == "t") start_t(d);
    } else if (e.kind == XmlEvent::Kind::Start && in_run_ && d == depth_ + 2 && e.name == "t") {
      start_t(d);
    } else if (e.kind == XmlEvent::Kind::End && d == depth_) {
      in_run_ = false;
    }
  }
  // The text, its "_xHHHH_" units decoded.
  std::string take() { return unescape_text(std::move(text_)); }
  std::size_t size() const { return text_.size() + (collecting_ ? part_.size() : 0); }

 private:
  void start_t(std::size_t d) {
    collecting_ = true;
    t_depth_ = d;
    part_.clear();
  }
  std::size_t depth_ = 0, t_depth_ = 0;
  bool in_run_ = false, collecting_ = false;
  std::string text_;
  ElementText part_;
};

}  // namespace

// ---- public helpers

std::optional<CellRef> parse_cell_ref(std::string_view ref) {
  std::size_t i = 0;
  std::uint32_t col = 0;
  while (i < ref.size() && i < 3) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + std::uint32_t(c - 'A' + 1);
    ++i;
  }
  if (i == 0 || col > kMaxCols) return std::nullopt;
  if (i < ref.size() && ref[i] == '$') ++i;
  const auto row = parse_uint<std::uint32_t>(ref.substr(i));
  if (!row || *row == 0 || *row > kMaxRows || ref[i] < '0' || ref[i] > '9') return std::nullopt;
  return CellRef{*row - 1, col - 1};
}

bool is_date_format_code(std::string_view code) {
  bool quoted_text = false;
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
        return false;  // only the first section decides
      case '[': {
        const auto close = code.find(']', i);
        if (close == std::string_view::npos) return false;
        const auto inside = code.substr(i + 1, close - i - 1);
        // Elapsed time ([h], [mm], [ss]); colours, locales and conditions are not dates.
        if (!inside.empty() && std::all_of(inside.begin(), inside.end(), [&](char x) {
              return (x == 'h' || x == 'H' || x == 'm' || x == 'M' || x == 's' || x == 'S') &&
                     (x | 0x20) == (inside.front() | 0x20);
            }))
          return true;
        i = close;
        break;
      }
      default:
        switch (c | 0x20) {
          case 'y':
          case 'm':
          case 'd':
          case 'h':
          case 's':
            return true;
          default:
            break;
        }
    }
  }
  return false;
}

std::optional<DateTimeParts> serial_to_datetime(double serial, bool date1904) {
  double v = serial;
  if (date1904) v += 1462;
  if (v < 60) v += 1;
  double ms_d = std::round(v * 86'400'000.0);  // halves away from zero
  if (std::isnan(ms_d)) ms_d = 0;
  if (!(ms_d >= -9.2233720368547758e18 && ms_d < 9.2233720368547758e18)) return std::nullopt;
  const auto ms = static_cast<std::int64_t>(ms_d);
  constexpr std::int64_t kDayMs = 86'400'000;
  std::int64_t days = ms / kDayMs;
  std::int64_t rest = ms % kDayMs;
  if (rest < 0) {
    rest += kDayMs;
    --days;
  }
  // Days since 1970-01-01 of 1899-12-30 is -25569; civil date from day count.
  const std::int64_t z = days - 25'569 + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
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

namespace {

// A cell as written: its attributes and the texts of its first <v> and <is>.
struct CellXml {
  CellRef pos;
  std::string type;  // the "t" attribute, at most its first 21 characters
  std::size_t style = 0;
  bool has_v = false;
  bool has_is = false;
  std::string v;
  std::string is;
};

}  // namespace

struct Workbook::Impl {
  std::vector<std::uint8_t> bytes;
  std::optional<Archive> archive;
  Limits limits;
  std::uint64_t budget = 0;  // bytes the workbook may hold once read
  std::uint64_t held = 0;
  std::vector<std::string> names;
  std::vector<std::string> sheet_parts;  // empty when the sheet is not a worksheet
  bool date1904 = false;
  std::string shared_text;                 // every shared string, one after the other
  std::vector<std::uint32_t> shared_ends;  // where each one ends in shared_text
  std::vector<bool> date_styles;

  // ---- memory held

  XlsxError over_budget() const {
    return fail(XlsxErrorKind::LimitExceeded,
                "le classeur demande plus de " + mib(budget) + " de mémoire une fois lu (cellules et textes)");
  }
  std::uint64_t room() const { return budget - held; }
  Result<void, XlsxError> hold(std::uint64_t bytes) {
    if (bytes > room()) return err(over_budget());
    held += bytes;
    return {};
  }

  // ---- reading a part

  // Reads part `name` to its end, handing every event to `visit` until `found` holds a failure.
  // Answers false when the archive has no such part; the first failure told is the archive's, then
  // the XML's, then the one in `found`. When `stop` turns true, the reading ends there.
  template <class Visit>
  Result<bool, XlsxError> walk(const std::string& name, bool count_total, std::optional<XlsxError>& found,
                               Visit&& visit, const bool* stop = nullptr) {
    const auto index = archive->locate(name);
    if (!index) return false;
    PartStream stream(*archive, name, *index, count_total);
    XmlPull xml(stream);
    for (;;) {
      if (stop && *stop) return true;
      const XmlEvent e = xml.next();
      if (e.kind == XmlEvent::Kind::Error) {
        // Damaged compressed data reads as bad XML first: the archive's own verdict comes at its end.
        std::string rest;
        while (!stream.error() && stream.append_next(rest)) rest.clear();
      }
      if (e.kind == XmlEvent::Kind::Done || e.kind == XmlEvent::Kind::Error) {
        if (stream.error()) return err(*stream.error());
        if (e.kind == XmlEvent::Kind::Error) return err(xml_failure(name, xml));
        break;
      }
      if (!found) visit(xml, e);
    }
    if (found) return err(std::move(*found));
    return true;
  }

  // ---- the parts that describe the workbook

  Result<std::string, XlsxError> workbook_part() {
    const std::string name = "[Content_Types].xml";
    std::optional<XlsxError> found;
    bool in_types = false, types_seen = false, binary = false;
    std::string main;
    auto read = walk(name, true, found, [&](const XmlPull& xml, const XmlEvent& e) {
      const auto d = xml.depth();
      if (e.kind == XmlEvent::Kind::Start) {
        if (d == 1 && !types_seen && e.name == "Types") in_types = types_seen = true;
        if (d == 2 && in_types && main.empty() && e.name == "Override") {
          const auto type = attribute_or_empty(xml, "ContentType");
          if (type.find("sheet.binary") != std::string_view::npos) binary = true;
          if (ends_with(type, ".main+xml") && (type.find("spreadsheetml") != std::string_view::npos ||
                                               type.find("ms-excel") != std::string_view::npos))
            main = normalize_path(attribute_or_empty(xml, "PartName"));
        }
      } else if (e.kind == XmlEvent::Kind::End && d == 0) {
        in_types = false;
      }
    });
    if (!read) return err(std::move(read.error()));
    if (!*read)
      return err(fail(XlsxErrorKind::NotWorkbook, "archive zip sans [Content_Types].xml, ce n'est pas un classeur xlsx"));
    if (!main.empty()) return main;
    if (binary) return err(fail(XlsxErrorKind::NotWorkbook, "classeur binaire (xlsb) non pris en charge"));
    return std::string("xl/workbook.xml");
  }

  Result<void, XlsxError> load(const std::string& part) {
    // The sheets: names and relation ids.
    std::vector<std::string> ids;
    std::optional<XlsxError> found;
    bool in_book = false, book_seen = false, in_sheets = false, sheets_seen = false, pr_seen = false;
    auto read = walk(part, true, found, [&](const XmlPull& xml, const XmlEvent& e) {
      const auto d = xml.depth();
      if (e.kind == XmlEvent::Kind::End) {
        if (d == 0) in_book = false;
        if (d == 1) in_sheets = false;
        return;
      }
      if (e.kind != XmlEvent::Kind::Start) return;
      if (d == 1 && !book_seen && e.name == "workbook") in_book = book_seen = true;
      if (d == 2 && in_book && !pr_seen && e.name == "workbookPr") {
        pr_seen = true;
        const auto flag = attribute_or_empty(xml, "date1904");
        date1904 = flag == "1" || iequals(flag, "true");
      }
      if (d == 2 && in_book && !sheets_seen && e.name == "sheets") in_sheets = sheets_seen = true;
      if (d == 3 && in_sheets && e.name == "sheet") {
        if (names.size() >= limits.max_entries) {
          found = fail(XlsxErrorKind::LimitExceeded, "plus de " + std::to_string(limits.max_entries) + " feuilles");
          return;
        }
        const auto name = attribute_or_empty(xml, "name");
        const auto id = relation_id(xml);
        if (auto held_ok = hold(string_cost(name.size()) + string_cost(id.size())); !held_ok) {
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
    auto rels_read = walk(rels_name, true, found, [&](const XmlPull& xml, const XmlEvent& e) {
      const auto d = xml.depth();
      if (e.kind == XmlEvent::Kind::End && d == 0) in_rels = false;
      if (e.kind != XmlEvent::Kind::Start) return;
      if (d == 1 && !rels_seen && e.name == "Relationships") in_rels = rels_seen = true;
      if (d != 2 || !in_rels || e.name != "Relationship") return;
      if (iequals(attribute_or_empty(xml, "TargetMode"), "External")) return;
      if (rels.size() >= limits.max_entries) {
        found = fail(XlsxErrorKind::LimitExceeded,
                     "plus de " + std::to_string(limits.max_entries) + " relations dans " + quoted(rels_name));
        return;
      }
      const auto id = attribute_or_empty(xml, "Id");
      const auto type = attribute_or_empty(xml, "Type");
      auto target = resolve_target(base, attribute_or_empty(xml, "Target"));
      if (auto held_ok = hold(string_cost(id.size()) + string_cost(type.size()) + string_cost(target.size()) + 64);
          !held_ok) {
        found = std::move(held_ok.error());
        return;
      }
      rels.emplace(std::string(id), std::pair{std::string(type), std::move(target)});
    });
    if (!rels_read) return err(std::move(rels_read.error()));
    if (!*rels_read) return err(fail(XlsxErrorKind::NotWorkbook, "partie " + quoted(rels_name) + " absente"));

    for (const auto& id : ids) {
      const auto it = rels.find(std::string_view(id));
      sheet_parts.push_back(it != rels.end() && ends_with(it->second.first, "/worksheet") ? it->second.second
                                                                                          : std::string());
      NVS_TRY(hold(string_cost(sheet_parts.back().size())));
    }

    for (const auto& [id, rel] : rels) {
      if (ends_with(rel.first, "/styles")) {
        NVS_TRY(load_styles(rel.second));
      } else if (ends_with(rel.first, "/sharedStrings")) {
        NVS_TRY(load_shared_strings(rel.second));
      }
    }
    return {};
  }

  Result<void, XlsxError> load_styles(const std::string& part) {
    constexpr std::uint32_t kNoFormat = std::numeric_limits<std::uint32_t>::max();
    std::map<unsigned, bool> custom;
    std::vector<std::uint32_t> formats;  // of each cell format, in order
    std::optional<XlsxError> found;
    bool in_sheet = false, sheet_seen = false, in_fmts = false, fmts_seen = false, in_xfs = false, xfs_seen = false;
    const auto too_many = [&] {
      return fail(XlsxErrorKind::LimitExceeded,
                  "plus de " + std::to_string(limits.max_styles) + " styles dans " + quoted(part));
    };
    auto read = walk(part, true, found, [&](const XmlPull& xml, const XmlEvent& e) {
      const auto d = xml.depth();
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
        if (const auto id = parse_uint<unsigned>(attribute_or_empty(xml, "numFmtId"))) {
          custom[*id] = is_date_format_code(attribute_or_empty(xml, "formatCode"));
          if (custom.size() > limits.max_styles) found = too_many();
        }
      }
      if (d == 3 && in_xfs && e.name == "xf") {
        if (formats.size() >= limits.max_styles) {
          found = too_many();
          return;
        }
        formats.push_back(parse_uint<std::uint32_t>(attribute_or_empty(xml, "numFmtId")).value_or(kNoFormat));
      }
    });
    if (!read) return err(std::move(read.error()));
    if (!*read) return {};
    date_styles.clear();
    for (const auto id : formats) {
      bool is_date = false;
      if (id != kNoFormat) {
        const auto it = custom.find(id);
        is_date = it != custom.end() ? it->second : is_builtin_date_format(id);
      }
      date_styles.push_back(is_date);
    }
    return {};
  }

  // The table in one pass: its memory is held to the workbook's budget as it grows, the count the
  // part announces serving only to size it.
  Result<void, XlsxError> load_shared_strings(const std::string& part) {
    if (!archive->locate(part)) return {};
    shared_text.clear();
    shared_ends.clear();
    const auto table_bytes = [&] { return shared_text.capacity() + shared_ends.capacity() * sizeof(std::uint32_t); };
    std::optional<XlsxError> found;
    bool in_sst = false, sst_seen = false, in_si = false;
    RichText rich;
    auto read = walk(part, true, found, [&](const XmlPull& xml, const XmlEvent& e) {
      const auto d = xml.depth();
      if (in_si) {
        rich.on_event(xml, e);
        if (table_bytes() + rich.size() > room()) found = over_budget();
        if (e.kind != XmlEvent::Kind::End || d != 1) return;
        in_si = false;
        const std::string s = rich.take();
        if (shared_text.size() + s.size() > shared_text.capacity()) {
          const std::size_t grown = std::max(shared_text.capacity() * 2, shared_text.size() + s.size());
          if (grown + shared_ends.capacity() * sizeof(std::uint32_t) > room() ||
              shared_text.size() + s.size() > std::numeric_limits<std::uint32_t>::max()) {
            found = over_budget();
            return;
          }
          shared_text.reserve(grown);
        }
        shared_text += s;
        shared_ends.push_back(std::uint32_t(shared_text.size()));
        if (table_bytes() > room()) found = over_budget();
        return;
      }
      if (e.kind == XmlEvent::Kind::End && d == 0) in_sst = false;
      if (e.kind != XmlEvent::Kind::Start) return;
      if (d == 1 && !sst_seen && e.name == "sst") {
        in_sst = sst_seen = true;
        const auto announced = parse_uint<std::size_t>(attribute_or_empty(xml, "uniqueCount"));
        if (announced && *announced <= limits.max_shared_strings &&
            *announced * sizeof(std::uint32_t) <= room() / 2)
          shared_ends.reserve(*announced);
      }
      if (d == 2 && in_sst && e.name == "si") {
        if (shared_ends.size() >= limits.max_shared_strings) {
          found = fail(XlsxErrorKind::LimitExceeded,
                       "plus de " + std::to_string(limits.max_shared_strings) + " chaînes partagées");
          return;
        }
        in_si = true;
        rich.begin(d);
      }
    });
    if (!read) return err(std::move(read.error()));
    if (!*read) return {};
    return hold(table_bytes());
  }

  std::string_view shared_at(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : shared_ends[i - 1];
    return std::string_view(shared_text).substr(begin, shared_ends[i] - begin);
  }

  // ---- cells

  // A cell as decoded: texts are not in `cell` yet but in `text` (a view into the shared strings,
  // the cell's XML or `scratch`), so that each reader copies them once, where they go.
  struct Decoded {
    Cell cell;
    std::string_view text;
  };

  static void give_text(Cell& cell, std::string_view text) {
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            v.assign(text);
          } else if constexpr (std::is_same_v<T, IsoDateTime> || std::is_same_v<T, IsoDuration>) {
            v.text.assign(text);
          } else if constexpr (std::is_same_v<T, CellError>) {
            v.code.assign(text);
          }
        },
        cell);
  }

  Result<Decoded, XlsxError> decode(const CellXml& c, const std::string& part, std::string& scratch) const {
    const std::string_view type = c.type;
    const auto text = trim(c.v);
    auto bad = [&](std::string_view what) {
      return fail(XlsxErrorKind::Damaged, std::string(what) + " « " + first_chars(text, 40) + " » dans " + quoted(part));
    };
    const auto plain = [](Cell cell) { return Decoded{std::move(cell), {}}; };
    // Shared, inline and formula strings, their "_xHHHH_" units decoded.
    const auto string_cell = [&](std::string_view raw) {
      if (raw.find("_x") == std::string_view::npos) return Decoded{Cell{std::string()}, raw};
      scratch = unescape_text(std::string(raw));
      return Decoded{Cell{std::string()}, scratch};
    };
    if (type.empty() || type == "n") {
      if (text.empty()) return plain(EmptyCell{});
      const bool is_date = c.style < date_styles.size() && date_styles[c.style];
      if (!is_date && is_integer_literal(text)) {
        std::int64_t i = 0;
        const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
        if (ec == std::errc{} && p == text.data() + text.size()) return plain(i);
      }
      const auto d = parse_double(text);
      if (!d) return err(bad("nombre invalide"));
      if (is_date) return plain(DateTimeSerial{*d, date1904});
      return plain(*d);
    }
    if (type == "s") {
      const auto index = parse_uint<std::size_t>(text);
      if (!index || *index >= shared_ends.size()) return err(bad("chaîne partagée inconnue"));
      return Decoded{Cell{std::string()}, shared_at(*index)};
    }
    if (type == "inlineStr") {
      if (c.has_is) return string_cell(c.is);
      return c.has_v ? string_cell(c.v) : plain(EmptyCell{});
    }
    if (type == "str") return c.has_v ? string_cell(c.v) : plain(EmptyCell{});
    if (type == "b") {
      if (text == "1" || iequals(text, "true")) return plain(true);
      if (text == "0" || iequals(text, "false")) return plain(false);
      if (text.empty()) return plain(EmptyCell{});
      return err(bad("booléen invalide"));
    }
    if (type == "e") return text.empty() ? plain(EmptyCell{}) : Decoded{Cell{CellError{}}, text};
    if (type == "d") {
      if (text.empty()) return plain(EmptyCell{});
      if (text.front() == 'P' || (text.size() > 1 && text[0] == '-' && text[1] == 'P'))
        return Decoded{Cell{IsoDuration{}}, text};
      return Decoded{Cell{IsoDateTime{}}, text};
    }
    return err(fail(XlsxErrorKind::Damaged,
                    "type de cellule « " + first_chars(type, 20) + " » inconnu dans " + quoted(part)));
  }

  // One pass over a sheet part: every cell that is not empty goes to `put(decoded, position, found)`
  // in document order. `begin(dimension)` is called at the first row, with the range the sheet
  // claims when it has a readable one; reading stops there when it answers false, or when `stop`
  // turns true.
  template <class Begin, class Put>
  Result<bool, XlsxError> sheet_pass(const std::string& part, Begin&& begin, Put&& put, bool& stop) {
    std::optional<XlsxError> found;
    bool in_sheet = false, sheet_seen = false, in_data = false, data_seen = false, in_row = false, in_cell = false;
    bool dimension_seen = false, begun = false;
    std::optional<std::pair<CellRef, CellRef>> dimension;
    std::uint32_t next_row = 0, row_index = 0, next_col = 0;
    CellXml cell;
    std::string scratch;
    // The <v> or <is> being read, and its depth.
    ElementText v_text;
    RichText is_text;
    enum class Inside { None, V, Is } inside = Inside::None;
    std::size_t inside_depth = 0;
    const auto damaged = [&](std::string what) { found = fail(XlsxErrorKind::Damaged, std::move(what)); };

    return walk(
        part, true, found,
        [&](const XmlPull& xml, const XmlEvent& e) {
          const auto d = xml.depth();
          if (inside != Inside::None) {
            if (inside == Inside::V) {
              v_text.on_event(e, d, inside_depth);
              if (v_text.size() > room()) found = over_budget();
            } else {
              is_text.on_event(xml, e);
              if (is_text.size() > room()) found = over_budget();
            }
            if (e.kind != XmlEvent::Kind::End || d != inside_depth - 1) return;
            if (inside == Inside::V) cell.v = std::move(v_text.text());
            if (inside == Inside::Is) cell.is = is_text.take();
            inside = Inside::None;
            return;
          }
          if (e.kind == XmlEvent::Kind::End) {
            if (d == 0) in_sheet = false;
            if (d == 1) in_data = false;
            if (d == 2) in_row = false;
            if (d == 3 && in_cell) {
              in_cell = false;
              auto decoded = decode(cell, part, scratch);
              if (!decoded) {
                found = std::move(decoded.error());
                return;
              }
              if (!std::holds_alternative<EmptyCell>(decoded->cell)) put(std::move(*decoded), cell.pos, found);
            }
            return;
          }
          if (e.kind != XmlEvent::Kind::Start) return;
          if (d == 1 && !sheet_seen && e.name == "worksheet") in_sheet = sheet_seen = true;
          if (d == 2 && in_sheet && !dimension_seen && e.name == "dimension") {
            dimension_seen = true;
            dimension = range_ref(attribute_or_empty(xml, "ref"));
          }
          if (d == 2 && in_sheet && !data_seen && e.name == "sheetData") in_data = data_seen = true;
          if (d == 3 && in_data && e.name == "row") {
            if (!begun) {
              begun = true;
              if (!begin(dimension)) {
                stop = true;
                return;
              }
            }
            in_row = true;
            row_index = next_row;
            if (const auto r = xml.attribute("r")) {
              const auto n = parse_uint<std::uint32_t>(*r);
              if (!n || *n == 0 || *n > kMaxRows) return damaged("numéro de ligne invalide dans " + quoted(part));
              row_index = *n - 1;
            }
            if (row_index >= kMaxRows) return damaged("trop de lignes dans " + quoted(part));
            next_row = row_index + 1;
            next_col = 0;
          }
          if (d == 4 && in_row && e.name == "c") {
            in_cell = true;
            cell.pos = CellRef{row_index, next_col};
            if (const auto r = xml.attribute("r")) {
              const auto parsed = parse_cell_ref(*r);
              if (!parsed)
                return damaged("référence de cellule invalide « " + first_chars(*r, 20) + " » dans " + quoted(part));
              cell.pos = *parsed;
            }
            if (cell.pos.col >= kMaxCols) return damaged("trop de colonnes dans " + quoted(part));
            next_col = cell.pos.col + 1;
            cell.type = first_chars(attribute_or_empty(xml, "t"), 21);
            cell.style = parse_uint<std::size_t>(attribute_or_empty(xml, "s")).value_or(0);
            cell.has_v = cell.has_is = false;
            cell.v.clear();
            cell.is.clear();
          }
          if (d == 5 && in_cell && e.name == "v" && !cell.has_v) {
            cell.has_v = true;
            inside = Inside::V;
            inside_depth = d;
            v_text.clear();
          } else if (d == 5 && in_cell && e.name == "is" && !cell.has_is) {
            cell.has_is = true;
            inside = Inside::Is;
            inside_depth = d;
            is_text.begin(d);
          }
        },
        &stop);
  }

  // The used cells of a sheet so far: how many, the rectangle around them, and the memory the
  // reading holds besides the range itself (texts, and the log below).
  struct Extent {
    std::size_t used = 0;
    std::uint32_t r0 = kMaxRows, r1 = 0, c0 = kMaxCols, c1 = 0;
    std::uint64_t bytes = 0;
  };

  // Counts a used cell into `extent` with `bytes` of its own; a limit reached goes to `found`.
  void extend(Extent& extent, std::size_t index, CellRef pos, std::uint64_t bytes, std::uint64_t range_bytes,
              std::optional<XlsxError>& found) const {
    if (extent.used >= limits.max_cells) {
      found = too_many_cells(index);
      return;
    }
    ++extent.used;
    extent.r0 = std::min(extent.r0, pos.row);
    extent.r1 = std::max(extent.r1, pos.row);
    extent.c0 = std::min(extent.c0, pos.col);
    extent.c1 = std::max(extent.c1, pos.col);
    extent.bytes += bytes;
    if (range_bytes + extent.bytes > room()) found = over_budget();
  }

  Result<Range, XlsxError> read_sheet_at(std::size_t index) {
    const auto& part = sheet_parts[index];
    if (part.empty())
      return err(fail(XlsxErrorKind::NotWorkbook, "la feuille " + quoted(names[index]) + " n'est pas une feuille de calcul"));
    auto once = read_sheet_in_its_dimension(index, part);
    if (!once) return err(std::move(once.error()));
    if (*once) return std::move(**once);
    return read_sheet_through_a_log(index, part);
  }

  // The cells placed straight into the range the sheet claims (<dimension>), which is then narrowed
  // to the cells used. None when the claim is missing, too large, or leaves a cell out.
  Result<std::optional<Range>, XlsxError> read_sheet_in_its_dimension(std::size_t index, const std::string& part) {
    Range range;
    Extent extent;
    CellRef first, last;
    std::uint64_t reserved = 0;
    bool stop = false;
    auto read = sheet_pass(
        part,
        [&](const std::optional<std::pair<CellRef, CellRef>>& dimension) {
          if (!dimension) return false;
          first = dimension->first;
          last = dimension->second;
          const std::uint64_t cells = std::uint64_t(last.row - first.row + 1) * (last.col - first.col + 1);
          if (cells > limits.max_cells || cells * sizeof(Cell) > room()) return false;
          reserved = cells * sizeof(Cell);
          range.cells.assign(std::size_t(cells), Cell{EmptyCell{}});
          return true;
        },
        [&](Decoded&& decoded, CellRef pos, std::optional<XlsxError>& found) {
          if (pos.row < first.row || pos.row > last.row || pos.col < first.col || pos.col > last.col) {
            stop = true;
            return;
          }
          extend(extent, index, pos, text_cost(decoded.text.size()), reserved, found);
          const std::size_t cols = last.col - first.col + 1;
          auto& at = range.cells[std::size_t(pos.row - first.row) * cols + (pos.col - first.col)];
          at = std::move(decoded.cell);
          give_text(at, decoded.text);
        },
        stop);
    if (!read) return err(std::move(read.error()));
    if (!*read) return err(fail(XlsxErrorKind::Damaged, "partie " + quoted(part) + " absente"));
    if (stop || reserved == 0) return std::optional<Range>();
    NVS_TRY(hold(reserved + extent.bytes));
    if (extent.used == 0) return std::optional<Range>(Range{});
    // The used rectangle lies inside the claimed one: each of its rows moves up to its place, never
    // past cells still to move.
    const std::size_t claimed_cols = last.col - first.col + 1;
    range.first_row = extent.r0;
    range.first_col = extent.c0;
    range.rows = std::size_t(extent.r1 - extent.r0) + 1;
    range.cols = std::size_t(extent.c1 - extent.c0) + 1;
    for (std::size_t r = 0; r < range.rows; ++r) {
      const std::size_t from = (extent.r0 - first.row + r) * claimed_cols + (extent.c0 - first.col);
      for (std::size_t c = 0; c < range.cols; ++c)
        if (r * range.cols + c != from + c) range.cells[r * range.cols + c] = std::move(range.cells[from + c]);
    }
    range.cells.resize(range.rows * range.cols);
    return std::optional<Range>(std::move(range));
  }

  // A cell kept in the log: its place, its kind, and its value or the index of its text.
  struct LoggedCell {
    std::uint32_t row;
    std::uint16_t col;
    std::uint8_t kind;  // the index of the Cell alternative
    bool date1904;
    union {  // a text waits in the log's texts, in the same order
      std::int64_t integer;
      double number;
      bool boolean;
    };
  };

  // The cells logged compactly as they come, then laid out in their range once it is known.
  Result<Range, XlsxError> read_sheet_through_a_log(std::size_t index, const std::string& part) {
    std::deque<LoggedCell> log;
    std::deque<std::string> texts;
    Extent extent;
    bool stop = false;
    auto read = sheet_pass(
        part, [](const std::optional<std::pair<CellRef, CellRef>>&) { return true; },
        [&](Decoded&& decoded, CellRef pos, std::optional<XlsxError>& found) {
          LoggedCell entry{};
          entry.row = pos.row;
          entry.col = std::uint16_t(pos.col);
          entry.kind = std::uint8_t(decoded.cell.index());
          std::uint64_t bytes = sizeof(LoggedCell);
          std::visit(
              [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::int64_t>) {
                  entry.integer = v;
                } else if constexpr (std::is_same_v<T, double>) {
                  entry.number = v;
                } else if constexpr (std::is_same_v<T, bool>) {
                  entry.boolean = v;
                } else if constexpr (std::is_same_v<T, DateTimeSerial>) {
                  entry.number = v.serial;
                  entry.date1904 = v.date1904;
                } else if constexpr (!std::is_same_v<T, EmptyCell>) {
                  texts.emplace_back(decoded.text);
                  bytes += string_cost(decoded.text.size());
                }
              },
              decoded.cell);
          log.push_back(entry);
          extend(extent, index, pos, bytes, 0, found);
        },
        stop);
    if (!read) return err(std::move(read.error()));
    if (!*read) return err(fail(XlsxErrorKind::Damaged, "partie " + quoted(part) + " absente"));
    Range range;
    if (extent.used == 0) return range;
    range.first_row = extent.r0;
    range.first_col = extent.c0;
    range.rows = std::size_t(extent.r1 - extent.r0) + 1;
    range.cols = std::size_t(extent.c1 - extent.c0) + 1;
    const std::uint64_t cells = std::uint64_t(range.rows) * range.cols;
    if (cells > limits.max_cells) return err(too_many_cells(index));
    // The range and the log live together while the cells move over.
    if (cells * sizeof(Cell) + extent.bytes > room()) return err(over_budget());
    range.cells.assign(range.rows * range.cols, Cell{EmptyCell{}});
    std::uint64_t text_bytes = 0;
    while (!log.empty()) {
      const LoggedCell& e = log.front();
      Cell& at = range.cells[std::size_t(e.row - extent.r0) * range.cols + (e.col - extent.c0)];
      switch (e.kind) {
        case 1: at = e.integer; break;
        case 2: at = e.number; break;
        case 4: at = e.boolean; break;
        case 5: at = DateTimeSerial{e.number, e.date1904}; break;
        default: {
          std::string& text = texts.front();
          text_bytes += text_cost(text.size());
          if (e.kind == 3) at = std::move(text);
          if (e.kind == 6) at = IsoDateTime{std::move(text)};
          if (e.kind == 7) at = IsoDuration{std::move(text)};
          if (e.kind == 8) at = CellError{std::move(text)};
          texts.pop_front();
        }
      }
      log.pop_front();
    }
    NVS_TRY(hold(cells * sizeof(Cell) + text_bytes));
    return range;
  }

  Result<Range, XlsxError> read_sheet_guarded(std::size_t index) {
    try {
      return read_sheet_at(index);
    } catch (const std::bad_alloc&) {
      return err(fail(XlsxErrorKind::LimitExceeded, "mémoire insuffisante"));
    }
  }

  XlsxError too_many_cells(std::size_t index) const {
    return fail(XlsxErrorKind::LimitExceeded,
                "la feuille " + quoted(names[index]) + " dépasse " + std::to_string(limits.max_cells) + " cellules");
  }
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

const std::vector<std::string>& Workbook::sheet_names() const { return impl_->names; }
bool Workbook::date1904() const { return impl_->date1904; }

Result<Range, XlsxError> Workbook::read_sheet(std::string_view name) {
  const auto it = std::find(impl_->names.begin(), impl_->names.end(), name);
  if (it == impl_->names.end())
    return err(fail(XlsxErrorKind::NoSuchSheet, "feuille " + quoted(name) + " introuvable"));
  return impl_->read_sheet_guarded(std::size_t(it - impl_->names.begin()));
}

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
  if (bytes.size() < 4 || bytes[0] != 0x50 || bytes[1] != 0x4B || bytes[2] != 0x03 || bytes[3] != 0x04)
    return err(fail(XlsxErrorKind::NotZip, "ce n'est pas une archive zip"));
  try {
    auto impl = std::make_unique<Workbook::Impl>();
    impl->limits = limits;
    // The share that grows with the workbook is a whole number of mebibytes, so that a refusal reads well.
    const std::uint64_t scaled = (limits.held_bytes_per_byte * bytes.size() + (1u << 20) - 1) / (1u << 20) * (1u << 20);
    impl->budget = std::max(limits.max_held_bytes, scaled);
    impl->bytes.assign(bytes.begin(), bytes.end());
    auto archive = Archive::open(impl->bytes, limits);
    if (!archive) return err(std::move(archive.error()));
    impl->archive.emplace(std::move(*archive));
    auto part = impl->workbook_part();
    if (!part) return err(std::move(part.error()));
    if (auto loaded = impl->load(*part); !loaded) return err(std::move(loaded.error()));
    return Workbook(std::move(impl));
  } catch (const std::bad_alloc&) {
    return err(fail(XlsxErrorKind::LimitExceeded, "mémoire insuffisante"));
  }
}

}  // namespace nvs::xlsx
