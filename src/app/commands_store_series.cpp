// Series browsing, measurement corrections and series repairs.

#include <cmath>

#include "analysis/stats.h"
#include "app/commands_store.h"
#include "core/helpers.h"
#include "store/aggregates.h"
#include "store/queries.h"
#include "store/series_repairs.h"
#include "store/undo.h"

namespace nvs::commands {

namespace {

// All three overloads end in this one: store and database errors are first turned into an
// AppError, then serialized into a Rejection. A handler can therefore write fail(x.error())
// whichever layer failed.
Reply fail(const AppError& e) { return Rejection{serialize_app_error(e)}; }
Reply fail(const store::StoreError& e) { return fail(store::app_error_of(e)); }
Reply fail(const store::DbError& e) { return fail(store::app_error_of(e)); }

// Statistics are built from per-day rows, not from single measurements. The error is moved out
// unconverted, and the caller turns it into a Reply with fail.
Result<analysis::SeriesStats, store::DbError> stats_of(store::Db& db, const std::string& series_id) {
  auto days = store::refresh_and_read_series_days(db, store::kSeriesDaysQuery, series_id);
  if (!days) return err(std::move(days.error()));
  return analysis::series_stats_from_days(*days);
}

}  // namespace

Reply series_measurements_page(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(series_id, args.text("series_id"));
  NVS_ARG(offset, args.count("offset"));
  NVS_ARG(limit, args.count("limit"));
  auto rows = store::series_measurements_page(*ctx.state->db.read(), series_id, offset, limit);
  if (!rows) return fail(rows.error());
  Json list = Json::array();
  for (const auto& m : *rows) list.push_back(store::to_json(m));
  return answer_json(list);
}

Reply series_gaps(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(series_id, args.text("series_id"));
  auto gaps = store::series_gaps(*ctx.state->db.read(), series_id);
  if (!gaps) return fail(gaps.error());
  Json list = Json::array();
  // A gap goes out as a two-element array [from, to], not as an object, so the reader must rely on
  // the order.
  for (const auto& [from, to] : *gaps) list.push_back(Json::array({from, to}));
  return answer_json(list);
}

Reply series_stats(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(series_id, args.text("series_id"));
  auto stats = stats_of(*ctx.state->db.read(), series_id);
  if (!stats) return fail(stats.error());
  return answer_json(analysis::serialize_series_stats(*stats));
}

Reply delete_measurements_range(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(series_id, args.text("series_id"));
  NVS_ARG(from_utc, args.integer("from_utc"));
  NVS_ARG(to_utc, args.integer("to_utc"));
  // Equal bounds pass: 100 to 100 is accepted, while 101 to 100 is refused before the store is
  // touched.
  if (to_utc < from_utc) return fail(AppError::other("Plage vide : la date de début suit la date de fin."));
  auto entry = store::delete_measurements_range_with_snapshot(ctx.state->db, series_id, from_utc, to_utc);
  if (!entry) return fail(entry.error());
  // The count is taken before the entry is moved into the history, because a moved-from entry no
  // longer has a dependable size.
  const auto deleted = entry->rows.size();
  // A range that held no measurements answers 0 and pushes nothing, so the history gets no empty
  // step.
  if (deleted > 0) store::push_undo_entry(ctx.state->history, std::move(*entry));
  return answer_json(deleted);
}

Reply delete_measurements(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(series_id, args.text("series_id"));
  NVS_ARG(ids, args.integers("ids"));
  auto deleted = store::delete_measurements_with_snapshot(ctx.state->db, series_id, ids);
  if (!deleted) return fail(deleted.error());
  // Bound by reference, so the move below takes the snapshot out of the result itself instead of
  // copying it.
  auto& [count, entry] = *deleted;
  if (entry.rows.empty()) return answer_json(0);
  store::push_undo_entry(ctx.state->history, std::move(entry));
  return answer_json(count);
}

Reply set_measurement_temperature(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(series_id, args.text("series_id"));
  NVS_ARG(id, args.integer("id"));
  NVS_ARG(celsius, args.number("celsius"));
  // NaN compares false with both bounds and would slip through without the isfinite test. The
  // bounds themselves are accepted: 70 passes, 70.1 is refused.
  if (!std::isfinite(celsius) || celsius < -90 || celsius > 70)
    return fail(AppError::other("Température hors de la plage plausible (\u221290 à 70 °C)."));
  store::Db& db = ctx.state->db;
  // One load serves two needs: it proves that the id exists in this series, and it keeps the old
  // row for the undo entry.
  auto rows = store::load_measurements_by_ids(db, series_id, {id});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(AppError::not_found(NotFoundKind::Mesure, to_decimal(id)));
  // The same value again changes nothing and leaves no step to undo.
  if (rows->front().temperature_celsius == celsius) return map_unit_result({});
  // The previous mark must be read before the update, which is given `now` as the new one. The
  // undo entry carries both.
  auto before_mark = store::measurement_corrected_at(db, series_id, id);
  if (!before_mark) return fail(before_mark.error());
  // Marked as corrected by hand: a later network merge of the same instant keeps it.
  const std::int64_t now = now_utc().time_since_epoch().count();
  if (auto updated = store::update_measurement_temperature(db, series_id, id, celsius, now); !updated)
    return fail(updated.error());
  // Pushed only once the update has succeeded, so a failed write leaves no step to undo.
  store::push_undo_entry(ctx.state->history, store::ValueCorrected{std::move(rows->front()), series_id, celsius,
                                                                   *before_mark, now});
  return map_unit_result({});
}

// Answers the count reported by the store. Unlike the deletion handlers, this one pushes no undo
// entry itself.
Reply recalibrate_series(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(series_id, args.text("series_id"));
  NVS_ARG(offset, args.integer("clock_offset_seconds"));
  auto count = store::recalibrate_series(ctx.state->db, series_id, offset);
  if (!count) return fail(count.error());
  return answer_json(*count);
}

Reply resolve_series_date_order(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(series_id, args.text("series_id"));
  NVS_ARG(swap, args.boolean("swap"));
  store::Db& db = ctx.state->db;
  // Stays 0 when the order is merely confirmed; only a swap sets it.
  std::int64_t updated = 0;
  if (swap) {
    auto rewritten = store::swap_series_date_order(db, series_id);
    if (!rewritten) return fail(rewritten.error());
    updated = *rewritten;
  } else if (auto confirmed = store::confirm_series_date_order(db, series_id); !confirmed) {
    return fail(confirmed.error());
  }
  // Loaded again after the write, so the answer carries the date order and the uncertainty flag as
  // they are now stored.
  auto series = store::load_series(db, series_id);
  if (!series) return fail(series.error());
  // Computed after the swap because exchanging day and month can move both ends of the period: a
  // reading dated 03/04 changes between 3 April and 4 March.
  auto stats = stats_of(db, series_id);
  if (!stats) return fail(stats.error());
  Json answer = Json::object();
  answer["series_id"] = series->id;
  answer["date_order"] = store::to_text(series->date_order);
  answer["date_format_uncertain"] = series->date_format_uncertain;
  answer["updated_measurements"] = updated;
  answer["period_start_utc"] = store::json_instant(stats->first_utc);
  answer["period_end_utc"] = store::json_instant(stats->last_utc);
  return answer_json(answer);
}

}  // namespace nvs::commands
