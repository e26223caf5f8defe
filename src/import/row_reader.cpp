/*
 * Reads delimited lines one at a time, keeping each as a row or leaving it out with a reason, and
 * settles the date order only when the text ends. read_rows_from walks the text, remembers the
 * lines above the data and creates the reader at the start line. Each line is cut into views,
 * repaired if decimal commas widened it, and checked cell by cell, while the date cache and the
 * vote tally carry over between lines. finish moves the rows to the settled reading and is called
 * once, last, since it moves the result out.
 */
#include "import/row_reader.h"

#include <algorithm>
#include <array>

#include "core/helpers.h"

namespace nvs::import {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A sign is allowed here but not in is_digits, which tests the half after the comma: "-5" and "3"
// can form "-5,3", while "5" and "-3" cannot. An empty field or a lone sign is no number.
bool is_whole_number(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  return is_digits(s);
}

}  // namespace

// Keeps a reference to `wording`, which must outlive the reader, but copies the columns. widest_
// is the highest column index in use, so a line needs widest_ + 1 fields: with the date in 0 and
// the temperature in 3, a line of 3 fields is left out.
RowReader::RowReader(char32_t delimiter, const RowColumns& columns, const RowWording& wording,
                     std::size_t expected_rows)
    : delimiter_(delimiter),
      columns_(columns),
      wording_(wording),
      celsius_(columns.temperature, columns.temperature_unit, columns.temperature_heading) {
  widest_ = std::max(columns.date, columns.temperature);
  if (columns.time) widest_ = std::max(widest_, *columns.time);
  if (columns.humidity) widest_ = std::max(widest_, *columns.humidity);
  out_.rows.reserve(expected_rows);
}

void RowReader::leave_out(std::uint64_t number, std::string_view line, LeftOut why, std::string reason) {
  if (!first_left_out_) first_left_out_ = FirstLeftOut{number, why, reason};
  add_warning(out_, [&] { return new_import_warning(number, line, std::move(reason)); });
}

void RowReader::read(std::uint64_t number, std::string_view line) {
  if (trim_ws(line).empty()) return;
  split_field_views(line, delimiter_, fields_, scratch_, kMaxLineFields + 1);
  if (fields_.size() > kMaxLineFields) {
    leave_out(number, line, LeftOut::Width,
              "plus de " + to_decimal(kMaxLineFields) + " colonnes : une ligne aussi large n'est pas lue");
    return;
  }
  // Runs before the minimum width check and the column lookups because it may replace fields_ and
  // so change which column a value falls in.
  if (columns_.heading_width && fields_.size() > *columns_.heading_width && !rejoin_decimal_commas(number, line)) return;
  if (fields_.size() <= widest_) {
    leave_out(number, line, LeftOut::Width,
              to_decimal(fields_.size()) + " colonne(s) trouvée(s), au moins " + to_decimal(widest_ + 1) +
                  " attendue(s)" + std::string(wording_.width_tail));
    return;
  }
  const std::string_view date_cell = fields_[columns_.date];
  // The first lines voting each way are kept: one of them may head the warnings.
  const bool had_day_first = tally_.first_day_first_line.has_value();
  const bool had_month_first = tally_.first_month_first_line.has_value();
  // Votes are counted before the cells are judged, so a line later left out for its temperature
  // still counts towards the date order.
  observe_date_order(tally_, number, date_cell);
  if (!had_day_first && tally_.first_day_first_line) first_day_first_text_.assign(line);
  if (!had_month_first && tally_.first_month_first_line) first_month_first_text_.assign(line);

  // Read day first; the final reading is known only at the end.
  const auto when = columns_.time ? parse_date_and_time_cells(date_cell, fields_[*columns_.time],
                                                              store::DateOrder::DayFirst, dates_)
                                  : parse_datetime_cell(date_cell, store::DateOrder::DayFirst, dates_);
  if (!when) {
    if (wording_.unreadable_timestamp) {
      leave_out(number, line, LeftOut::Timestamp, wording_.unreadable_timestamp(columns_.date + 1, date_cell));
    } else {
      if (!first_left_out_) first_left_out_ = FirstLeftOut{number, LeftOut::Timestamp, "horodatage illisible"};
      add_warning(out_, [&] { return new_import_warning_static(number, line, "horodatage illisible"); });
    }
    return;
  }
  const std::string_view temp_cell = fields_[columns_.temperature];
  const auto temperature = celsius_.read(temp_cell);
  if (!temperature) {
    leave_out(number, line, LeftOut::Temperature, wording_.unreadable_temperature(columns_.temperature + 1, temp_cell));
    return;
  }
  if (wording_.skip_implausible && !plausible_celsius(*temperature)) {
    leave_out(number, line, LeftOut::Implausible, implausible_temperature_reason(columns_.temperature + 1, temp_cell));
    return;
  }
  std::optional<double> humidity;
  // An unreadable humidity does not cost the row, which is kept without one.
  if (columns_.humidity) humidity = parse_numeric_value(fields_[*columns_.humidity]);
  const std::size_t index = out_.rows.size();
  out_.rows.push_back(ParsedMeasurement{*when, *temperature, humidity, number});
  // The counter moves when the cache reads a new date text. As it is compared only once a row is
  // kept, a change first met on a line left out is still noted, at the next kept row.
  if (dates_.fills != seen_fills_) {
    seen_fills_ = dates_.fills;
    note_date_segment(index);
  }
}

// A line wider than the heading whose extra fields hold something: in a comma file, numbers written
// with a decimal comma were cut in two. Runs of whole numbers are paired back ("17", "97" -> "17,97")
// when that is the one reading and it gives the heading's width; a line with no such run is read as
// it is, one whose runs cannot be paired so is left out.
bool RowReader::rejoin_decimal_commas(std::uint64_t number, std::string_view line) {
  const std::size_t width = *columns_.heading_width;
  const std::size_t n = fields_.size();
  if (std::all_of(fields_.begin() + static_cast<std::ptrdiff_t>(width), fields_.end(),
                  [](std::string_view f) { return f.empty(); }))
    return true;
  rejoined_.clear();
  joined_.clear();
  // Each pair adds one comma to text taken from the line, so this size is enough and joined_ never
  // reallocates while rejoined_ points into it.
  joined_.reserve(line.size() + n);  // the views into it stay valid
  bool paired = false, clear = true;
  std::string joined_values;
  for (std::size_t i = 0; i < n && clear;) {
    std::size_t j = i;
    while (j < n && is_whole_number(fields_[j])) ++j;
    if (j - i < 2) {
      rejoined_.push_back(fields_[i]);
      i = std::max(j, i + 1);
      continue;
    }
    paired = true;
    // An odd run has more than one reading: 17, 97, 45 could be "17,97" and 45, or 17 and "97,45".
    if ((j - i) % 2 != 0) clear = false;
    for (std::size_t k = i; clear && k < j; k += 2) {
      if (!is_digits(fields_[k + 1])) {
        clear = false;
        break;
      }
      const std::size_t from = joined_.size();
      joined_.append(fields_[k]);
      joined_ += ',';
      joined_.append(fields_[k + 1]);
      rejoined_.push_back(std::string_view(joined_).substr(from));
      if (rejoined_lines_ == 0) joined_values += (joined_values.empty() ? "" : " ; ") + joined_.substr(from);
    }
    i = j;
  }
  if (!paired) return true;
  // Under 3 headings, a date followed by 17, 97, 45, 2 gives the date, "17,97" and "45,2" and is
  // accepted; under 4 headings the same line gives 3 fields and is left out.
  if (!clear || rejoined_.size() != width) {
    leave_out(number, line, LeftOut::DecimalComma,
              to_decimal(n) + " champ(s) pour " + to_decimal(width) +
                  " intitulé(s) : la virgule y sert à la fois de séparateur et de virgule décimale, et les "
                  "valeurs ne peuvent pas être recollées sans ambiguïté");
    return false;
  }
  if (rejoined_lines_++ == 0) first_rejoined_ = "ligne " + to_decimal(number) + " : " + joined_values;
  fields_.swap(rejoined_);
  return true;
}

// Expects a date just read with success, as dates_.date is dereferenced. For 03/04/2024, day_first
// is 3 April and month_first is 4 March; a date that does not depend on the order has the same day
// count in both.
void RowReader::note_date_segment(std::size_t row) {
  DateSegment s;
  s.first_row = row;
  s.text = dates_.text;
  s.day_first = s.month_first = dates_.days;
  if (dates_.order_dependent) {
    CivilDate swapped = *dates_.date;
    std::swap(swapped.day, swapped.month);
    s.month_first = days_from_civil(swapped);
  }
  s.year_first = two_digit_year_first_days(dates_.text);
  segments_.push_back(std::move(s));
}

void RowReader::add_notes() {
  celsius_.add_notes(out_.notes);
  if (rejoined_lines_ > 0)
    out_.notes.push_back("Virgule décimale dans un fichier séparé par des virgules : " + to_decimal(rejoined_lines_) +
                         " ligne(s) plus larges que l'en-tête (" + to_decimal(*columns_.heading_width) +
                         " colonnes) lues en recollant les décimales (" + first_rejoined_ + ").");
}

ParsedImport RowReader::finish() {
  DateOrderVerdict verdict = decide_date_order(tally_);
  // Uses the evidence before it is moved into out_. The segments refer to rows by index, so the
  // rows must still be in the order they were read.
  const DateReading reading = settle_date_reading(verdict.evidence, out_.rows, segments_);
  retime_rows(out_.rows, segments_, reading);
  out_.date_order = std::move(verdict.evidence);
  if (wording_.conflict_warning && verdict.conflict_reason && out_.date_order.first_conflict_line) {
    const std::uint64_t number = *out_.date_order.first_conflict_line;
    const std::string& text =
        number == tally_.first_day_first_line ? first_day_first_text_ : first_month_first_text_;
    out_.warnings.insert(out_.warnings.begin(), new_import_warning(number, text, *verdict.conflict_reason));
  }
  add_notes();
  segments_ = {};
  return std::move(out_);
}

LinesRead read_rows_from(std::string_view text, std::uint64_t start, char32_t delimiter, RowColumns columns,
                         const RowWording& wording, const CompleteColumns& complete) {
  LinesRead out;
  std::optional<RowReader> reader;
  std::array<std::string_view, 3> above{};  // nearest first
  std::size_t above_count = 0;
  const std::size_t body = list_head(text, 0).rest;
  walk_lines(text, body, 1, [&](std::uint64_t number, std::string_view line) {
    out.lines = number;
    out.any_text = out.any_text || !is_blank(line);
    const std::uint64_t index = number - 1;
    // The columns are completed before the reader is built, because the reader keeps its own copy.
    // A start past the last line creates no reader: no rows are given, but the line count and
    // any_text are still filled in.
    if (index == start) {
      if (complete) complete(columns, std::span<const std::string_view>(above.data(), above_count));
      const auto offset = static_cast<std::size_t>(line.data() - text.data());
      reader.emplace(delimiter, columns, wording, expected_lines(text, offset));
    }
    if (reader) {
      reader->read(number, line);
    } else {
      // Shifts the window by one and drops the farthest line: with a start of 5, `above` ends up
      // holding the lines of index 4, 3 and 2.
      std::move_backward(above.begin(), above.end() - 1, above.end());
      above[0] = line;
      above_count = std::min(above_count + 1, above.size());
    }
    return true;
  });
  if (reader) {
    out.parsed = reader->finish();
    out.first_left_out = reader->first_left_out();
  }
  return out;
}

}  // namespace nvs::import
