/*
 * Groups the handlers by what they act on: projects, then points, then series and their
 * measurements, then the undo history. They keep no state between calls; what links them is the
 * database and the history reached through the context. A deletion made by one command can thus be
 * reversed by a later undo_last.
 */
#pragma once
// Command handlers: Measurement data store. Each reads its own arguments and answers one Reply.

#include "app/command_context.h"

namespace nvs::commands {

Reply category_options(const CommandContext& ctx, const CommandArgs& args);
Reply list_projects(const CommandContext& ctx, const CommandArgs& args);
Reply create_project(const CommandContext& ctx, const CommandArgs& args);
// Also stores the instant of opening, so calling it again changes the previous opening reported
// next time.
Reply open_project(const CommandContext& ctx, const CommandArgs& args);
Reply delete_project(const CommandContext& ctx, const CommandArgs& args);
// To be asked before delete_project, since its answer says whether the project is small enough for
// the deletion to be undone.
Reply project_measurement_count(const CommandContext& ctx, const CommandArgs& args);
Reply create_demo_project(const CommandContext& ctx, const CommandArgs& args);
Reply list_project_imports(const CommandContext& ctx, const CommandArgs& args);
Reply list_points(const CommandContext& ctx, const CommandArgs& args);
Reply get_point(const CommandContext& ctx, const CommandArgs& args);
Reply create_point(const CommandContext& ctx, const CommandArgs& args);
Reply update_point(const CommandContext& ctx, const CommandArgs& args);
Reply delete_point(const CommandContext& ctx, const CommandArgs& args);
Reply list_series(const CommandContext& ctx, const CommandArgs& args);
Reply delete_series(const CommandContext& ctx, const CommandArgs& args);
Reply series_measurements_page(const CommandContext& ctx, const CommandArgs& args);
Reply series_gaps(const CommandContext& ctx, const CommandArgs& args);
Reply series_stats(const CommandContext& ctx, const CommandArgs& args);
Reply delete_measurements_range(const CommandContext& ctx, const CommandArgs& args);
Reply delete_measurements(const CommandContext& ctx, const CommandArgs& args);
Reply set_measurement_temperature(const CommandContext& ctx, const CommandArgs& args);
Reply recalibrate_series(const CommandContext& ctx, const CommandArgs& args);
Reply resolve_series_date_order(const CommandContext& ctx, const CommandArgs& args);
Reply undo_status(const CommandContext& ctx, const CommandArgs& args);
Reply undo_last(const CommandContext& ctx, const CommandArgs& args);
Reply redo_last(const CommandContext& ctx, const CommandArgs& args);

}  // namespace nvs::commands
