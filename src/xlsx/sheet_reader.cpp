/*
 * Reads one worksheet part into a Range, the smallest rectangle around its non-empty cells, stored
 * row by row. sheet_pass streams the XML, decode turns each cell into a value, and one of two
 * strategies takes the values in. The first writes straight into the rectangle the sheet claims;
 * when that cannot work, the part is read again into a compact log and laid out once the true
 * rectangle is known. Both compare cells and memory with the context's limits as they go, and
 * charge the memory budget only after the pass over the part has succeeded.
 */
#include "xlsx/sheet_reader.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>
#include <utility>
#include <variant>

namespace nvs::xlsx {

namespace {

bool is_integer_literal(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number as written, a leading "+" allowed ("+1.5").
std::string_view without_plus(std::string_view s) {
  // from_chars takes no leading '+', so it is dropped here. In "+-5" it stays, and the number is
  // then refused instead of being read as -5.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  return s;
}

std::optional<double> parse_double(std::string_view s) {
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "12abc" stops at 'a' and gives nothing, as does a value out
  // of range such as 1e999.
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "A1:D100" (or "A1") as its first and last cells; none when unreadable or reversed.
std::optional<std::pair<CellRef, CellRef>> range_ref(std::string_view ref) {
  const auto colon = ref.find(':');
  const auto first = parse_cell_ref(ref.substr(0, colon));
  const auto last = colon == std::string_view::npos ? first : parse_cell_ref(ref.substr(colon + 1));
  // Refusing a reversed range such as D100:A1 lets later code compute last - first on unsigned
  // values without wrapping.
  if (!first || !last || last->row < first->row || last->col < first->col) return std::nullopt;
  return std::pair{*first, *last};
}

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

class SheetReader {
 public:
  SheetReader(const SheetContext& context, const std::string& part_name, const std::string& sheet_name)
      : cx_(context), part_(part_name), sheet_(sheet_name) {}

  Result<Range, XlsxError> read() {
    auto once = read_in_its_dimension();
    if (!once) return err(std::move(once.error()));
    if (*once) return std::move(**once);
    // An empty optional means the claimed dimension was of no use. Nothing has been charged to the
    // budget in that case, and this reading starts again from the beginning of the part.
    return read_through_a_log();
  }

 private:
  // A cell as decoded: texts are not in `cell` yet but in `text` (a view into the shared strings,
  // the cell's XML or `scratch`), so that each reader copies them once, where they go.
  struct Decoded {
    Cell cell;
    // To be treated as valid only until the next cell is started or decoded, so the receiver must
    // copy it during its call.
    std::string_view text;
  };

  // Fills the alternative that decode already chose; numbers, booleans and empty cells are left as
  // they are.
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

  // Chooses the alternative from the "t" attribute, and for numbers from the style as well.
  // `scratch` backs the returned text when it had to be built here, so it must live, unchanged, as
  // long as the result is used.
  Result<Decoded, XlsxError> decode(const CellXml& c, std::string& scratch) const {
    const std::string_view type = c.type;
    const auto text = trim_space(c.v);
    auto bad = [&](std::string_view what) {
      return XlsxError{XlsxErrorKind::Damaged,
                       std::string(what) + " « " + first_chars(text, 40) + " » dans " + quoted(part_)};
    };
    const auto plain = [](Cell cell) { return Decoded{std::move(cell), {}}; };
    // Shared, inline and formula strings, their "_xHHHH_" units decoded.
    const auto string_cell = [&](std::string_view raw) {
      if (raw.find("_x") == std::string_view::npos) return Decoded{Cell{std::string()}, raw};
      scratch = unescape_text(std::string(raw));
      return Decoded{Cell{std::string()}, scratch};
    };
    // A value written empty is an empty cell, whatever the type (the text of a formula string aside).
    if (text.empty() && type != "str" && type != "inlineStr") return plain(EmptyCell{});
    if (type.empty() || type == "n") {
      // A style index beyond the known formats counts as a plain number.
      const auto format = c.style < cx_.formats.size() ? cx_.formats[c.style] : NumberFormat::Number;
      const std::string_view number = without_plus(text);
      // Integers stay exact: "42" gives the integer 42, "42.0" the double 42. One too large for 64
      // bits fails from_chars and goes on to the double below.
      if (format == NumberFormat::Number && is_integer_literal(number)) {
        std::int64_t i = 0;
        const auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), i);
        if (ec == std::errc{} && p == number.data() + number.size()) return plain(i);
      }
      const auto d = parse_double(number);
      if (!d) return err(bad("nombre invalide"));
      if (format == NumberFormat::DateTime) return plain(DateTimeSerial{*d, cx_.date1904});
      if (format == NumberFormat::Duration) {
        const auto iso = serial_to_iso_duration(*d);
        // A serial that has no ISO form stays a plain number.
        if (!iso) return plain(*d);
        scratch = *iso;
        return Decoded{Cell{IsoDuration{}}, scratch};
      }
      return plain(*d);
    }
    if (type == "s") {
      const auto index = parse_uint<std::size_t>(text);
      if (!index || *index >= cx_.shared.size()) return err(bad("chaîne partagée inconnue"));
      return Decoded{Cell{std::string()}, cx_.shared.at(*index)};
    }
    if (type == "inlineStr") {
      // An <is> wins over a <v>, even when it is empty. The raw text is used rather than the
      // trimmed one, so a string keeps its outer spaces.
      if (c.has_is) return string_cell(c.is);
      return !c.v.empty() ? string_cell(c.v) : plain(EmptyCell{});
    }
    if (type == "str") return !c.v.empty() ? string_cell(c.v) : plain(EmptyCell{});
    if (type == "b") {
      if (text == "1" || iequals(text, "true")) return plain(true);
      if (text == "0" || iequals(text, "false")) return plain(false);
      return err(bad("booléen invalide"));
    }
    if (type == "e") return Decoded{Cell{CellError{}}, text};
    if (type == "d") {
      // The early return for empty values guarantees a first character here. "PT1H" and "-PT1H"
      // are durations; any other text is kept as a date or time without being parsed.
      if (text.front() == 'P' || (text.size() > 1 && text[0] == '-' && text[1] == 'P'))
        return Decoded{Cell{IsoDuration{}}, text};
      return Decoded{Cell{IsoDateTime{}}, text};
    }
    return err(XlsxError{XlsxErrorKind::Damaged,
                         "type de cellule « " + first_chars(type, 20) + " » inconnu dans " + quoted(part_)});
  }

  // One pass over a sheet part: every cell that is not empty goes to `put(decoded, position, found)`
  // in document order. `begin(dimension)` is called at the first row, with the range the sheet
  // claims when it has a readable one; reading stops there when it answers false, or when `stop`
  // turns true.
  template <class Begin, class Put>
  Result<bool, XlsxError> sheet_pass(Begin&& begin, Put&& put, bool& stop) {
    // Setting this makes walk_part's sink report itself failed and halted. The failure is returned
    // at the end, unless the archive has an error of its own to tell.
    std::optional<XlsxError> found;
    bool in_sheet = false, sheet_seen = false, in_data = false, data_seen = false, in_row = false,
         in_cell = false;
    bool dimension_seen = false, begun = false;
    std::optional<std::pair<CellRef, CellRef>> dimension;
    // Zero-based places for rows and cells that carry no "r": one past the previous row or cell.
    std::uint32_t next_row = 0, row_index = 0, next_col = 0;
    CellXml cell;
    std::string scratch;
    // The <v> or <is> being read, and its depth.
    RichText is_text;
    enum class Inside { None, V, Is } inside = Inside::None;
    std::size_t inside_depth = 0;
    const auto damaged = [&](std::string what) {
      found = XlsxError{XlsxErrorKind::Damaged, std::move(what)};
    };

    return walk_part(
        cx_.archive, part_, true, found,
        [&](const XmlEvent& e) {
          // A start event has the depth of its element (worksheet 1, sheetData 2, row 3, c 4, v
          // 5), an end event the depth left after it, so <v> opens at 5 and closes at 4. Depth is
          // tested along with the name, which keeps a like-named element elsewhere from being
          // taken.
          const auto d = e.depth;
          // While a <v> or <is> is open, its events go to it alone; the returns keep elements
          // nested in it from reaching the tests below.
          if (inside != Inside::None) {
            if (inside == Inside::V) {
              if (e.kind == XmlEvent::Kind::Text && d == inside_depth) cell.v += e.text;
              // Tested as the text grows, so that one huge value is refused before it is decoded
              // or copied.
              if (cell.v.size() > cx_.memory.room()) found = cx_.memory.over();
            } else {
              is_text.on_event(e);
              if (is_text.size() > cx_.memory.room()) found = cx_.memory.over();
            }
            if (e.kind != XmlEvent::Kind::End || d != inside_depth - 1) return;
            if (inside == Inside::Is) cell.is.assign(is_text.raw());
            inside = Inside::None;
            return;
          }
          if (e.kind == XmlEvent::Kind::End) {
            if (d == 0) in_sheet = false;
            if (d == 1) in_data = false;
            if (d == 2) in_row = false;
            // The end of <c> leaves depth 3, while its children end at 4 or deeper, so the cell is
            // decoded only when complete.
            if (d == 3 && in_cell) {
              in_cell = false;
              auto decoded = decode(cell, scratch);
              if (!decoded) {
                found = std::move(decoded.error());
                return;
              }
              // Empty cells are dropped here, so a cell that has only a style neither counts
              // towards the limit nor widens the range.
              if (!std::holds_alternative<EmptyCell>(decoded->cell))
                put(std::move(*decoded), cell.pos, found);
            }
            return;
          }
          if (e.kind != XmlEvent::Kind::Start) return;
          if (d == 1 && !sheet_seen && e.name == "worksheet") in_sheet = sheet_seen = true;
          if (d == 2 && in_sheet && !dimension_seen && e.name == "dimension") {
            dimension_seen = true;
            dimension = range_ref(e.attributes.get_or_empty("ref"));
          }
          if (d == 2 && in_sheet && !data_seen && e.name == "sheetData") in_data = data_seen = true;
          if (d == 3 && in_data && e.name == "row") {
            // The claim must be known by now: a <dimension> placed after the first row has no
            // effect.
            if (!begun) {
              begun = true;
              if (!begin(dimension)) {
                stop = true;
                return;
              }
            }
            in_row = true;
            row_index = next_row;
            if (const auto r = e.attributes.get("r")) {
              const auto n = parse_uint<std::uint32_t>(*r);
              // Rows count from 1 in the file and from 0 here: r="5" gives row_index 4, and a
              // following row without a number gets 5.
              if (!n || *n == 0 || *n > kMaxSheetRows)
                return damaged("numéro de ligne invalide dans " + quoted(part_));
              row_index = *n - 1;
            }
            // Catches a row without a number that follows the last permitted one.
            if (row_index >= kMaxSheetRows) return damaged("trop de lignes dans " + quoted(part_));
            next_row = row_index + 1;
            next_col = 0;
          }
          if (d == 4 && in_row && e.name == "c") {
            in_cell = true;
            // The default place, replaced when the cell has a reference of its own. That reference
            // wins over the <row> number and over the order of the cells: after C4, a cell without
            // one gets column index 3, which is D.
            cell.pos = CellRef{row_index, next_col};
            static constexpr std::string_view kCellAttributes[] = {"r", "t", "s"};
            std::optional<std::string_view> attributes[3];
            e.attributes.get_each(kCellAttributes, attributes);
            if (const auto& r = attributes[0]) {
              const auto parsed = parse_cell_ref(*r);
              if (!parsed)
                return damaged("référence de cellule invalide « " + first_chars(*r, 20) + " » dans " +
                               quoted(part_));
              cell.pos = *parsed;
            }
            if (cell.pos.col >= kMaxSheetCols) return damaged("trop de colonnes dans " + quoted(part_));
            next_col = cell.pos.col + 1;
            const auto type = attributes[1].value_or(std::string_view());
            // The longest type decode knows, inlineStr, has 9 characters, so cutting at 21 cannot
            // turn an unknown type into a known one, and an oversized attribute is not copied
            // whole.
            cell.type.assign(type.data(), std::min<std::size_t>(type.size(), 21));
            cell.style = parse_uint<std::size_t>(attributes[2].value_or(std::string_view())).value_or(0);
            // One CellXml serves for all cells, so whatever the previous one left must be reset
            // here.
            cell.has_v = cell.has_is = false;
            cell.v.clear();
            cell.is.clear();
          }
          if (d == 5 && in_cell && e.name == "v" && !cell.has_v) {
            cell.has_v = true;
            inside = Inside::V;
            inside_depth = d;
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
    // Starts as an inverted rectangle, so that the first cell sets all four sides. The sides mean
    // nothing while `used` is 0.
    std::uint32_t r0 = kMaxSheetRows, r1 = 0, c0 = kMaxSheetCols, c1 = 0;
    std::uint64_t bytes = 0;
  };

  // Counts a used cell into `extent` with `bytes` of its own; a limit reached goes to `found`.
  void extend(Extent& extent, CellRef pos, std::uint64_t bytes, std::uint64_t range_bytes,
              std::optional<XlsxError>& found) const {
    if (extent.used >= cx_.limits.max_cells) {
      found = too_many_cells();
      return;
    }
    ++extent.used;
    extent.r0 = std::min(extent.r0, pos.row);
    extent.r1 = std::max(extent.r1, pos.row);
    extent.c0 = std::min(extent.c0, pos.col);
    extent.c1 = std::max(extent.c1, pos.col);
    extent.bytes += bytes;
    // `range_bytes` is what the caller has already allocated for the range. Nothing is charged
    // here, only compared with the room left.
    if (range_bytes + extent.bytes > cx_.memory.room()) found = cx_.memory.over();
  }

  // The cells placed straight into the range the sheet claims (<dimension>), which is then narrowed
  // to the cells used. None when the claim is missing, too large, or leaves a cell out.
  Result<std::optional<Range>, XlsxError> read_in_its_dimension() {
    Range range;
    Extent extent;
    CellRef first, last;
    std::uint64_t reserved = 0;
    bool stop = false;
    auto read = sheet_pass(
        [&](const std::optional<std::pair<CellRef, CellRef>>& dimension) {
          if (!dimension) return false;
          first = dimension->first;
          last = dimension->second;
          const std::uint64_t cells = std::uint64_t(last.row - first.row + 1) * (last.col - first.col + 1);
          // Checked before the allocation: A1:D100 would take 100 × 4 = 400 cells. A claim that is
          // too large is no error, since the sheet may use far fewer cells; the log reading then
          // decides.
          if (cells > cx_.limits.max_cells || cells * sizeof(Cell) > cx_.memory.room()) return false;
          reserved = cells * sizeof(Cell);
          range.cells.assign(std::size_t(cells), Cell{EmptyCell{}});
          return true;
        },
        [&](Decoded&& decoded, CellRef pos, std::optional<XlsxError>& found) {
          // A cell outside the claim proves it wrong: this pass is given up and read() turns to
          // the log.
          if (pos.row < first.row || pos.row > last.row || pos.col < first.col || pos.col > last.col) {
            stop = true;
            return;
          }
          extend(extent, pos, text_cost(decoded.text.size()), reserved, found);
          const std::size_t cols = last.col - first.col + 1;
          // The place in the claimed rectangle, row after row. When a position comes twice, the
          // later cell replaces the earlier one.
          auto& at = range.cells[std::size_t(pos.row - first.row) * cols + (pos.col - first.col)];
          at = std::move(decoded.cell);
          give_text(at, decoded.text);
        },
        stop);
    if (!read) return err(std::move(read.error()));
    if (!*read) return err(XlsxError{XlsxErrorKind::Damaged, "partie " + quoted(part_) + " absente"});
    // `reserved` is still 0 when the sheet has no rows: begin was never called, and `stop` stayed
    // false.
    if (stop || reserved == 0) return std::optional<Range>();
    // The whole claimed size is charged, not the narrowed one, because the resize below does not
    // give memory back.
    NVS_TRY(cx_.memory.hold(reserved + extent.bytes));
    if (extent.used == 0) return std::optional<Range>(Range{});
    // The used rectangle lies inside the claimed one: each of its rows moves up to its place, never
    // past cells still to move.
    const std::size_t claimed_cols = last.col - first.col + 1;
    range.first_row = extent.r0;
    range.first_col = extent.c0;
    range.rows = std::size_t(extent.r1 - extent.r0) + 1;
    range.cols = std::size_t(extent.c1 - extent.c0) + 1;
    // With A1:D3 claimed and B2:C3 used, the first row moves from 5 and 6 to 0 and 1, the second
    // from 9 and 10 to 2 and 3. Going forward, a target never lies beyond its source; the test
    // avoids moving a cell onto itself.
    for (std::size_t r = 0; r < range.rows; ++r) {
      const std::size_t from = (extent.r0 - first.row + r) * claimed_cols + (extent.c0 - first.col);
      for (std::size_t c = 0; c < range.cols; ++c)
        if (r * range.cols + c != from + c)
          range.cells[r * range.cols + c] = std::move(range.cells[from + c]);
    }
    range.cells.resize(range.rows * range.cols);
    return std::optional<Range>(std::move(range));
  }

  // A cell kept in the log: its place, its kind, and its value or the index of its text.
  struct LoggedCell {
    std::uint32_t row;
    // Wide enough as long as kMaxSheetCols is at most 65536, since sheet_pass refuses columns from
    // that limit on.
    std::uint16_t col;
    std::uint8_t kind;  // the index of the Cell alternative
    // Outside the union because a date serial needs it together with `number`.
    bool date1904;
    union {  // a text waits in the log's texts, in the same order
      std::int64_t integer;
      double number;
      bool boolean;
    };
  };

  // The cells logged compactly as they come, then laid out in their range once it is known.
  Result<Range, XlsxError> read_through_a_log() {
    // Deques grow at the end without moving their elements, and can release memory from the front
    // while the cells move over below.
    std::deque<LoggedCell> log;
    std::deque<std::string> texts;
    Extent extent;
    bool stop = false;
    auto read = sheet_pass([](const std::optional<std::pair<CellRef, CellRef>>&) { return true; },
                           [&](Decoded&& decoded, CellRef pos, std::optional<XlsxError>& found) {
                             LoggedCell entry{};
                             entry.row = pos.row;
                             entry.col = std::uint16_t(pos.col);
                             // The switch below spells these variant indices out as numbers, so a
                             // change in the order of Cell's alternatives must be carried over
                             // there.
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
                                     // Each entry of a text kind adds exactly one text, in log
                                     // order. That pairing is the only link between the two
                                     // queues.
                                     texts.emplace_back(decoded.text);
                                     bytes += string_cost(decoded.text.size());
                                   }
                                 },
                                 decoded.cell);
                             log.push_back(entry);
                             extend(extent, pos, bytes, 0, found);
                           },
                           stop);
    if (!read) return err(std::move(read.error()));
    if (!*read) return err(XlsxError{XlsxErrorKind::Damaged, "partie " + quoted(part_) + " absente"});
    Range range;
    if (extent.used == 0) return range;
    range.first_row = extent.r0;
    range.first_col = extent.c0;
    range.rows = std::size_t(extent.r1 - extent.r0) + 1;
    range.cols = std::size_t(extent.c1 - extent.c0) + 1;
    // The rectangle can be far larger than the number of cells in it: A1 and J1000 alone span 1000
    // × 10 = 10000 cells. Hence this second test of the limit.
    const std::uint64_t cells = std::uint64_t(range.rows) * range.cols;
    if (cells > cx_.limits.max_cells) return err(too_many_cells());
    // The range and the log live together while the cells move over.
    if (cells * sizeof(Cell) + extent.bytes > cx_.memory.room()) return err(cx_.memory.over());
    range.cells.assign(range.rows * range.cols, Cell{EmptyCell{}});
    std::uint64_t text_bytes = 0;
    while (!log.empty()) {
      const LoggedCell& e = log.front();
      Cell& at = range.cells[std::size_t(e.row - extent.r0) * range.cols + (e.col - extent.c0)];
      switch (e.kind) {
        case 1:
          at = e.integer;
          break;
        case 2:
          at = e.number;
          break;
        case 4:
          at = e.boolean;
          break;
        case 5:
          at = DateTimeSerial{e.number, e.date1904};
          break;
        // The other kinds own the text at the front. An empty cell would take a text that is not
        // its own, but sheet_pass never hands one over.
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
    // The log is empty by now, so only the cells and the heap part of their texts are charged.
    NVS_TRY(cx_.memory.hold(cells * sizeof(Cell) + text_bytes));
    return range;
  }

  XlsxError too_many_cells() const {
    return XlsxError{XlsxErrorKind::LimitExceeded, "la feuille " + quoted(sheet_) + " dépasse " +
                                                       std::to_string(cx_.limits.max_cells) + " cellules"};
  }

  // References only: the context and both names must outlive the reader, which read_sheet_part
  // ensures by reading at once and keeping no reader.
  const SheetContext& cx_;
  const std::string& part_;
  const std::string& sheet_;
};

}  // namespace

Result<Range, XlsxError> read_sheet_part(const SheetContext& context, const std::string& part,
                                         const std::string& sheet_name) {
  return SheetReader(context, part, sheet_name).read();
}

}  // namespace nvs::xlsx
