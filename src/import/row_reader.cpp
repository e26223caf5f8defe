#include "import/row_reader.h"

#include <algorithm>

#include "core/helpers.h"

namespace nvs::import {

RowReader::RowReader(char32_t delimiter, const RowColumns& columns, const RowWording& wording,
                     std::size_t expected_rows)
    : delimiter_(delimiter), columns_(columns), wording_(wording) {
  widest_ = std::max(columns.date, columns.temperature);
  if (columns.time) widest_ = std::max(widest_, *columns.time);
  if (columns.humidity) widest_ = std::max(widest_, *columns.humidity);
  out_.rows.reserve(expected_rows);
}

void RowReader::read(std::uint64_t number, std::string_view line) {
  if (trim_ws(line).empty()) return;
  split_field_views(line, delimiter_, fields_, scratch_);
  if (fields_.size() <= widest_) {
    out_.warnings.push_back(new_import_warning(number, line,
                                               to_decimal(fields_.size()) + " colonne(s) trouvée(s), au moins " +
                                                   to_decimal(widest_ + 1) + " attendue(s)" +
                                                   std::string(wording_.width_tail)));
    return;
  }
  const std::string_view date_cell = fields_[columns_.date];
  // The first lines voting each way are kept: one of them may head the warnings.
  const bool had_day_first = tally_.first_day_first_line.has_value();
  const bool had_month_first = tally_.first_month_first_line.has_value();
  observe_date_order(tally_, number, date_cell);
  if (!had_day_first && tally_.first_day_first_line) first_day_first_text_.assign(line);
  if (!had_month_first && tally_.first_month_first_line) first_month_first_text_.assign(line);

  // Read day first; the final order is known only at the end.
  const auto when = columns_.time ? parse_date_and_time_cells(date_cell, fields_[*columns_.time],
                                                              store::DateOrder::DayFirst, dates_)
                                  : parse_datetime_cell(date_cell, store::DateOrder::DayFirst, dates_);
  if (!when) {
    if (wording_.unreadable_timestamp)
      out_.warnings.push_back(
          new_import_warning(number, line, wording_.unreadable_timestamp(columns_.date + 1, date_cell)));
    else
      out_.warnings.push_back(new_import_warning_static(number, line, "horodatage illisible"));
    return;
  }
  const std::string_view temp_cell = fields_[columns_.temperature];
  const auto temperature = parse_numeric_value(temp_cell);
  if (!temperature) {
    out_.warnings.push_back(
        new_import_warning(number, line, wording_.unreadable_temperature(columns_.temperature + 1, temp_cell)));
    return;
  }
  if (wording_.skip_implausible && !plausible_celsius(*temperature)) {
    out_.warnings.push_back(
        new_import_warning(number, line, implausible_temperature_reason(columns_.temperature + 1, temp_cell)));
    return;
  }
  std::optional<double> humidity;
  if (columns_.humidity) humidity = parse_numeric_value(fields_[*columns_.humidity]);
  const std::size_t index = out_.rows.size();
  out_.rows.push_back(ParsedMeasurement{*when, *temperature, humidity, number});
  if (dates_.order_dependent) {
    if (!swappable_.empty() && swappable_.back().second == index)
      swappable_.back().second = index + 1;
    else
      swappable_.emplace_back(index, index + 1);
  }
}

namespace {

// The same instant with its day and month traded.
NaiveDateTime swap_day_and_month(NaiveDateTime t) {
  const std::int64_t day = day_number(t.seconds);
  const std::int64_t time_of_day = t.seconds - day * kSecondsPerDay;
  CivilDate date = civil_from_days(day);
  std::swap(date.day, date.month);
  return NaiveDateTime{days_from_civil(date) * kSecondsPerDay + time_of_day, t.nanos};
}

}  // namespace

ParsedImport RowReader::finish() {
  const DateOrderVerdict verdict = decide_date_order(tally_);
  out_.date_order = verdict.evidence;
  if (verdict.evidence.order == store::DateOrder::MonthFirst)
    for (const auto& [first, last] : swappable_)
      for (std::size_t i = first; i < last; ++i)
        out_.rows[i].raw_timestamp = swap_day_and_month(out_.rows[i].raw_timestamp);
  if (wording_.conflict_warning && verdict.conflict_reason && verdict.evidence.first_conflict_line) {
    const std::uint64_t number = *verdict.evidence.first_conflict_line;
    const std::string& text =
        number == tally_.first_day_first_line ? first_day_first_text_ : first_month_first_text_;
    out_.warnings.insert(out_.warnings.begin(), new_import_warning(number, text, *verdict.conflict_reason));
  }
  swappable_ = {};
  return std::move(out_);
}

}  // namespace nvs::import
