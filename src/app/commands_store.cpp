/*
 * Serves the project, point and series commands, plus undo and redo, on top of the store
 * functions. Most plain reads borrow a reader from the database, so they need not queue behind a
 * writer, while changes go through the database's writing side. A deletion first returns a
 * snapshot from the store, and that snapshot is then pushed on the shared undo history, from which
 * undo_last and redo_last work. Store and database errors are converted to one application error
 * and serialized as a rejection.
 */
#include "app/commands_store.h"

#include <algorithm>

#include "app/task_runtime.h"
#include "core/helpers.h"
#include "store/demo_project.h"
#include "store/model.h"
#include "store/queries.h"
#include "store/undo.h"

namespace nvs::commands {

namespace {

// The three overloads form a chain: store and database errors are converted by app_error_of and
// come back to this one, so callers see a single serialized error shape.
Reply fail(const AppError& e) { return Rejection{serialize_app_error(e)}; }
Reply fail(const store::StoreError& e) { return fail(store::app_error_of(e)); }
Reply fail(const store::DbError& e) { return fail(store::app_error_of(e)); }

// Stores the instant of a project's opening; false when the project is gone.
Result<bool, store::DbError> record_opening(store::Conn& conn, const std::string& project_id,
                                            std::int64_t at) {
  auto stmt = conn.prepare("UPDATE projects SET last_opened_at = ?2 WHERE id = ?1");
  if (!stmt) return err(std::move(stmt.error()));
  if (auto b = stmt->bind(1, project_id); !b) return err(std::move(b.error()));
  if (auto b = stmt->bind(2, at); !b) return err(std::move(b.error()));
  if (auto ran = stmt->run(); !ran) return err(std::move(ran.error()));
  // An UPDATE that matches no row still succeeds, so the change count is what tells a missing
  // project. It has to be read before another statement runs on this connection.
  return conn.changes() > 0;
}

// Works for any type with a store::to_json overload. An empty vector gives an empty array, not
// null.
template <class T>
Json json_list(const std::vector<T>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(store::to_json(item));
  return list;
}

}  // namespace

Reply category_options(const CommandContext&, const CommandArgs&) {
  Json rows = Json::array();
  // Rows come out in the order of kAllCategories. The switch has no default, so a category added
  // without a case would get an empty label.
  for (const auto category : store::kAllCategories) {
    const char* label = "";
    switch (category) {
      case store::PointCategory::Cat1:
        label = "Fond de vallée / plateau plat ouvert";
        break;
      case store::PointCategory::Cat2:
        label = "Dépression ouverte";
        break;
      case store::PointCategory::Cat3:
        label = "Dépression fermée";
        break;
      case store::PointCategory::Cat4:
        label = "Cuvette de haute montagne";
        break;
      case store::PointCategory::Col:
        label = "Col";
        break;
      case store::PointCategory::Versants:
        label = "Versants";
        break;
    }
    Json row = Json::object();
    row["value"] = store::to_text(category);
    row["label"] = label;
    row["allowed_sizes"] = store::allowed_sizes_json(category);
    // A null among the allowed sizes means the size may be left out. With sizes [null, "a"] the
    // flag turns false; with ["a"] it stays true, as it does for an empty list.
    bool requires_size = true;
    for (const auto& size : row["allowed_sizes"])
      if (size.is_null()) requires_size = false;
    row["requires_size"] = requires_size;
    rows.push_back(std::move(row));
  }
  return answer_json(rows);
}

Reply list_projects(const CommandContext& ctx, const CommandArgs&) {
  // The reader is a temporary that lasts until the end of this statement, so it is gone before the
  // JSON is built.
  auto projects = store::load_project_summaries(*ctx.state->db.read());
  if (!projects) return fail(projects.error());
  return answer_json(json_list(*projects));
}

Reply create_project(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(name, args.text("name"));
  auto created = store::create_project_record(ctx.state->db, name);
  if (!created) return fail(created.error());
  return answer_json(store::to_json(*created));
}

// Opening is a read: the project comes from a reader, and its opening is stored at once when the
// writer is free; while a long write holds it, the opening is queued on the ordered lane behind
// it and the answer does not wait.
Reply open_project(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(project_id, args.text("project_id"));
  store::Db& db = ctx.state->db;
  auto project = store::load_project_summary(*db.read(), project_id);
  if (!project) return fail(project.error());
  // Equal opening and creation instants count as not opened before. Created at 100 and last opened
  // at 100, the answer carries no previous opening; last opened at 250, it carries 250. This must
  // be taken before last_opened_at is overwritten below.
  std::optional<UtcInstant> previous;
  if (project->last_opened_at != project->created_at) previous = project->last_opened_at;
  const std::int64_t now = now_utc().time_since_epoch().count();
  // Without a runtime there is no lane to queue on, so a failed try_lock falls back to a blocking
  // lock and the opening is stored before the answer.
  if (auto guard = db.try_lock(); guard || !ctx.runtime) {
    if (!guard) guard.emplace(db.lock());
    auto recorded = record_opening(guard->conn(), project_id, now);
    if (!recorded) return fail(recorded.error());
    // The project was found by the reader but can be deleted before the writer is obtained; the
    // zero change count catches that case.
    if (!*recorded) return fail(AppError::not_found(NotFoundKind::Projet, project_id));
  } else {
    // Everything is captured by value because the task can outlive this call and its references.
    // Capturing now keeps the moment of opening rather than the moment the lock is obtained. The
    // result is dropped since the reply no longer waits for it.
    ctx.runtime->spawn_ordered([state = ctx.state, project_id, now] {
      auto later = state->db.lock();
      (void)record_opening(later.conn(), project_id, now);
    });
  }
  // Set by hand because project was loaded before the update; the answer therefore shows the new
  // instant even when its storage is still queued.
  project->last_opened_at = UtcInstant{now, 0};
  Json answer = store::to_json(*project);
  answer["previous_opened_at"] = store::json_instant(previous);
  return answer_json(answer);
}

Reply list_project_imports(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(project_id, args.text("project_id"));
  // One reader serves all the queries below, and db is a reference into it, so reader must stay
  // alive until the loops end.
  auto reader = ctx.state->db.read();
  store::Db& db = *reader;
  struct Row {
    std::int64_t imported_at;
    Json json;
  };
  std::vector<Row> rows;
  auto points = store::list_project_points(db, project_id);
  if (!points) return fail(points.error());
  // Makes one series query per point and one period query per series: 3 points with 4 series each
  // cost 1 + 3 + 12 = 16 store calls. The first failure abandons the whole list instead of
  // answering part of it.
  for (const auto& point : *points) {
    auto series_list = store::list_point_series(db, point.id);
    if (!series_list) return fail(series_list.error());
    for (const auto& series : *series_list) {
      auto period = store::load_series_period(db, series.id);
      if (!period) return fail(period.error());
      Json row = Json::object();
      row["series"] = store::to_json(series);
      row["point_name"] = point.name;
      row["first_utc"] = store::json_instant(period->first);
      row["last_utc"] = store::json_instant(period->last);
      // Both conditions are needed: the data came from the service, and the point still has a
      // station to ask again.
      row["refreshable"] =
          series.source_type == store::SourceType::InfoclimatApi && point.infoclimat_station_id.has_value();
      rows.push_back({series.imported_at.seconds, std::move(row)});
    }
  }
  // Newest import first. Stability keeps equal instants in the order they were gathered: times 50,
  // 90, 50 become 90, then the first 50, then the second.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.imported_at > b.imported_at; });
  Json list = Json::array();
  for (auto& row : rows) list.push_back(std::move(row.json));
  return answer_json(list);
}

Reply list_points(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(project_id, args.text("project_id"));
  auto points = store::list_project_points(*ctx.state->db.read(), project_id);
  if (!points) return fail(points.error());
  return answer_json(json_list(*points));
}

Reply get_point(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(point_id, args.text("point_id"));
  auto point = store::load_point(*ctx.state->db.read(), point_id);
  if (!point) return fail(point.error());
  return answer_json(store::to_json(*point));
}

Reply create_point(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(payload, args.record("payload", "NewPoint"));
  // Errors come in two stages. A payload that cannot be decoded is refused as a bad argument; one
  // that decodes but holds unacceptable values fails below as a store error.
  auto input = store::new_point_from_json(payload);
  if (!input) return reject_with_text(args.refusal("payload", input.error()));
  auto point = store::new_point_from_input(std::move(*input));
  if (!point) return fail(store::StoreError(point.error()));
  if (auto inserted = store::insert_point(ctx.state->db, *point); !inserted) return fail(inserted.error());
  // Read back so that the answer reflects the stored row rather than the value built in memory.
  auto stored = store::load_point(ctx.state->db, point->id);
  if (!stored) return fail(stored.error());
  return answer_json(store::to_json(*stored));
}

Reply update_point(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(point_id, args.text("point_id"));
  NVS_ARG(payload, args.record("payload", "NewPoint"));
  auto input = store::new_point_from_json(payload);
  if (!input) return reject_with_text(args.refusal("payload", input.error()));
  store::Db& db = ctx.state->db;
  // Loaded first because the identity, creation instant and project of the point come from the
  // stored row, not from the payload.
  auto stored = store::load_point(db, point_id);
  if (!stored) return fail(stored.error());
  // The point stays in its own project.
  input->project_id = stored->project_id;
  auto point = store::validate_point_input(stored->id, stored->created_at, std::move(*input));
  if (!point) return fail(store::StoreError(point.error()));
  if (auto valid = store::validate_category_size(point->category, point->size); !valid)
    return fail(store::StoreError(valid.error()));
  {
    // The block releases the lock before the point is loaded again through db.
    auto guard = db.lock();
    // Parameter numbers follow bind_point_columns, not the order of this list. The gaps at ?2 and
    // ?16 are deliberate: those two bound values are not written by the update, and closing the
    // gaps would send later values to the wrong columns.
    auto stmt = guard->prepare(
        "UPDATE points SET name = ?3, latitude = ?4, longitude = ?5, altitude_m = ?6, category = ?7, size = "
        "?8, "
        "factor_sky = ?9, factor_wind = ?10, factor_slope = ?11, factor_snow_cover = ?12, "
        "factor_forest_cover = ?13, is_open_terrain = ?14, notes = ?15, infoclimat_station_id = ?17, "
        "romma_station_id = ?18 WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto bound = store::bind_point_columns(*stmt, *point); !bound) return fail(bound.error());
    if (auto ran = stmt->run(); !ran) return fail(ran.error());
    // The point was loaded before the lock was taken, so it may have been deleted in between; the
    // update then touches no row.
    if (guard->changes() == 0) return fail(AppError::not_found(NotFoundKind::Point, point_id));
  }
  auto updated = store::load_point(db, point_id);
  if (!updated) return fail(updated.error());
  return answer_json(store::to_json(*updated));
}

Reply delete_point(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(point_id, args.text("point_id"));
  auto snapshot = store::delete_point_with_snapshot(ctx.state->db, point_id);
  if (!snapshot) return fail(snapshot.error());
  // Pushed only once the deletion has succeeded, so the history does not offer to restore
  // something that was not deleted.
  store::push_undo_entry(ctx.state->history, store::PointDeleted{std::move(*snapshot)});
  return map_unit_result({});
}

Reply delete_project(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(project_id, args.text("project_id"));
  auto entry = store::delete_project_with_snapshot(ctx.state->db, project_id);
  if (!entry) return fail(entry.error());
  // No entry means there is nothing to push, and the answer is false without being an error. True
  // thus tells the caller that the deletion can be undone from the history.
  if (!*entry) return answer_json(false);
  store::push_undo_entry(ctx.state->history, std::move(**entry));
  return answer_json(true);
}

Reply project_measurement_count(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(project_id, args.text("project_id"));
  // On the writer: the answer tells whether a deletion that follows can be undone, so it waits for
  // a write in progress, whose rows count too.
  auto total = store::project_measurement_total(ctx.state->db, project_id);
  if (!total) return fail(total.error());
  Json answer = Json::object();
  answer["count"] = *total;
  // The limit itself is included: if it were 10, a total of 10 would be undoable and 11 would not.
  answer["undoable"] = *total <= store::kProjectUndoLimit;
  return answer_json(answer);
}

Reply create_demo_project(const CommandContext& ctx, const CommandArgs&) {
  auto project =
      store::create_demo_project(ctx.state->db, UtcInstant{now_utc().time_since_epoch().count(), 0});
  if (!project) return fail(project.error());
  return answer_json(store::to_json(*project));
}

Reply list_series(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(point_id, args.text("point_id"));
  auto series = store::list_point_series(*ctx.state->db.read(), point_id);
  if (!series) return fail(series.error());
  return answer_json(json_list(*series));
}

Reply delete_series(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(series_id, args.text("series_id"));
  auto snapshot = store::delete_series_with_snapshot(ctx.state->db, series_id);
  if (!snapshot) return fail(snapshot.error());
  // The SeriesDeleted wrapper tells the history which kind of snapshot it holds, as PointDeleted
  // does for a point.
  store::push_undo_entry(ctx.state->history, store::SeriesDeleted{std::move(*snapshot)});
  return map_unit_result({});
}

Reply undo_status(const CommandContext& ctx, const CommandArgs&) {
  // Reads the history alone, with no database access.
  return answer_json(store::to_json(store::undo_status(ctx.state->history)));
}

Reply undo_last(const CommandContext& ctx, const CommandArgs&) {
  // Needs the history for the entry and the database to apply it. The label is optional, so an
  // empty one is passed on as a normal answer and only an error is rejected.
  auto label = store::undo_last(ctx.state->history, ctx.state->db);
  if (!label) return fail(label.error());
  return respond_optional_text(std::move(*label));
}

Reply redo_last(const CommandContext& ctx, const CommandArgs&) {
  // The mirror of undo_last, with the same optional label and the same treatment of errors.
  auto label = store::redo_last(ctx.state->history, ctx.state->db);
  if (!label) return fail(label.error());
  return respond_optional_text(std::move(*label));
}

}  // namespace nvs::commands
