/*
 * Answers the page's requests for analyses, exports, map tiles and altitudes. A handler first
 * turns its arguments into typed values, and the first one refused ends the call; it then hands
 * them to the analysis or map code and converts the result into a reply. The crossing analysis and
 * the export work through the same cross_cache in the application state, and the tile commands
 * share one cache directory. Most failures pass through fail, with tile errors first given their
 * own AppError case by tile_error.
 */
#include "app/commands_analysis.h"

#include <variant>

#include "analysis/croisement_mensuel.h"
#include "analysis/crossing.h"
#include "analysis/export.h"
#include "analysis/save_export.h"
#include "analysis/time_window.h"
#include "app/api_keys.h"
#include "core/text_fields.h"
#include "core/helpers.h"
#include "map/altitude.h"
#include "map/ign_service.h"
#include "map/tile_area.h"
#include "map/tiles.h"
#include "shell/dialogs.h"

namespace nvs::commands {

namespace {

// The shell's blocking save dialog with only the file name preset. Worker threads only.
analysis::SaveDialogFn shell_save_dialog() {
  // Returned rather than run, so the dialog opens only when the export code calls it.
  return [](const std::string& suggested_name) {
    shell::SaveDialog dlg;
    dlg.default_path = suggested_name;
    return shell::save_blocking(std::move(dlg));
  };
}

// The access key of the IGN scan25 layer, looked up like the providers' keys.
constexpr ApiKeySpec kIgnScan25KeySpec{"IGN", "API.IGN.env", "NVS_IGN_SCAN25_KEY", ""};

// Builds a fresh service per request, so a changed key or base URL is picked up by the next call.
// A key that cannot be found is not reported here: scan25_key just keeps its default.
map::IgnService ign_service(bool with_scan25_key) {
  map::IgnService service;
  service.base_url = map::resolve_ign_base_url();
  if (with_scan25_key) {
    auto key = lookup_api_key(kIgnScan25KeySpec);
    if (key) service.scan25_key = std::move(key->value);
  }
  return service;
}

// Keeps both the display text and a technical form made of the kind and the detail; kind value 3
// with detail "disk full" gives "Io(disk full)".
AppError tile_error(const map::TileError& e) {
  // Indexed by the numeric value of the kind, so the names must follow the order of
  // map::TileError::Kind, and a new kind needs its name here.
  static constexpr const char* kKinds[] = {"UnknownSource", "Unavailable", "InvalidPlan", "Io"};
  ComponentError component{e.display(), std::string(kKinds[static_cast<int>(e.kind)]) + "(" + e.detail + ")",
                           nullptr};
  // Only an Io error has an underlying cause to attach; for the other kinds it stays null.
  if (e.kind == map::TileError::Kind::Io)
    component.cause = std::make_shared<const ErrorValue>(ErrorValue{e.detail, e.detail, nullptr});
  return AppError::component(AppErrorCase::Tile, std::move(component));
}

Reply fail(const AppError& e) { return Rejection{serialize_app_error(e)}; }

// Checks in two stages, first that the argument is a record, then that its content parses. Both
// failures come back as an ArgResult, which NVS_ARG can turn into the reply.
Result<analysis::TimeWindow, ArgResult> window_arg(const CommandArgs& args) {
  Json value;
  NVS_TRY_ASSIGN(value, args.record("window", "TimeWindow"));
  auto window = analysis::parse_time_window(value);
  if (!window) return err(args.refusal("window", window.error()));
  return *window;
}

// The key serves both to read the value and to name it in the refusal, so one function handles
// "du" and "au".
Result<CivilDate, ArgResult> date_arg(const CommandArgs& args, std::string_view key) {
  Json value;
  NVS_TRY_ASSIGN(value, args.json(key));
  auto date = text::deserialize_naive_date_value(value);
  if (!date) return err(args.refusal(key, date.error()));
  return *date;
}

Result<analysis::Seuils, ArgResult> seuils_arg(const CommandArgs& args) {
  Json value;
  NVS_TRY_ASSIGN(value, args.json("seuils"));
  // An array goes straight to parse_seuils. Any other value is read again as a record, so that a
  // wrong shape is refused by the argument reader before parsing.
  if (!value.is_array()) NVS_TRY_ASSIGN(value, args.record("seuils", "Seuils"));
  auto seuils = analysis::parse_seuils(value);
  if (!seuils) return err(args.refusal("seuils", seuils.error()));
  return *seuils;
}

}  // namespace

Reply cross_analysis(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(point_ids, args.texts("point_ids"));
  NVS_ARG(window, window_arg(args));
  // The analysis yields text already serialized with write_json, so the answer needs no second
  // pass through a Json tree.
  auto text = analysis::build_serialized(*ctx.state->db.read(), ctx.state->cross_cache, point_ids, window, write_json);
  if (!text) return fail(text.error());
  // The first dereference opens the result, the second the holder inside it. The text is not moved
  // out, so the holder's content stays intact.
  return JsonAnswer{**text};
}

// Unlike cross_analysis this takes two plain dates instead of a window and does not use
// cross_cache; the two thresholds are passed on as separate values.
Reply cross_monthly(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(point_ids, args.texts("point_ids"));
  NVS_ARG(du, date_arg(args, "du"));
  NVS_ARG(au, date_arg(args, "au"));
  NVS_ARG(seuils, seuils_arg(args));
  auto crossing =
      analysis::build_croisement_mensuel(*ctx.state->db.read(), point_ids, du, au, seuils.chaud_c, seuils.gel_c);
  if (!crossing) return fail(crossing.error());
  return answer_json(analysis::serialize_croisement_mensuel(*crossing));
}

Reply build_export(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(point_ids, args.texts("point_ids"));
  NVS_ARG(window, window_arg(args));
  NVS_ARG(format, args.text("format"));
  NVS_ARG(detail, args.boolean("detail"));
  auto doc =
      analysis::build_export_text(*ctx.state->db.read(), ctx.state->cross_cache, point_ids, window, format, detail);
  if (!doc) return fail(doc.error());
  // The content is moved because an export can be large; the document is not used afterwards.
  return answer_document(std::move(doc->content), doc->suggested_name);
}

Reply save_export_file(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(content, args.text_view("content"));
  NVS_ARG(suggested_name, args.text("suggested_name"));
  return respond_optional_text(analysis::save_export_file(content, suggested_name, shell_save_dialog()));
}

Reply get_tile(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(source, args.text("source"));
  NVS_ARG(z, args.u32("z"));
  NVS_ARG(x, args.u32("x"));
  NVS_ARG(y, args.u32("y"));
  // The client may be absent from the state, and it is dereferenced in the next call.
  if (!ctx.state->tiles_client) return fail(AppError::other("client HTTP tuiles indisponible"));
  // The key lookup is done for the "scan25" source only; other sources get a service without it.
  auto tile = map::get_tile(ctx.state->tiles_cache_dir, *ctx.state->tiles_client,
                            ign_service(source == "scan25"), source, z, x, y);
  // Errors take the binary response path too, so both outcomes of this command are converted by
  // the same function.
  if (!tile) return map_binary_response_error(err(tile_error(tile.error())));
  return map_binary_response_error(std::vector<std::uint8_t>(tile->begin(), tile->end()));
}

Reply download_tile_area(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(source, args.text("source"));
  NVS_ARG(min_zoom, args.u32("min_zoom"));
  NVS_ARG(max_zoom, args.u32("max_zoom"));
  NVS_ARG(north, args.number("north"));
  NVS_ARG(south, args.number("south"));
  NVS_ARG(east, args.number("east"));
  NVS_ARG(west, args.number("west"));
  auto events = ctx.events;
  // Captures the shared pointer by value, so the event sink stays alive as long as this callback
  // does. Without a sink, progress is dropped and the download goes on.
  map::EventSink sink = [events](std::string_view name, const Json& payload) {
    if (events) events->emit(name, payload);
  };
  auto summary = map::download_tile_area(ctx.state->tiles_cache_dir, ign_service(source == "scan25"),
                                         std::string(kAppUserAgent), source, min_zoom, max_zoom,
                                         map::AreaBox{north, south, east, west}, sink);
  if (!summary) {
    // The error is a variant: a tile error keeps its own case, and what remains is read as an
    // AreaTaskError. A further alternative would need its own branch, since std::get throws on a
    // mismatch.
    if (const auto* tile = std::get_if<map::TileError>(&summary.error())) return fail(tile_error(*tile));
    return fail(AppError::other(std::get<map::AreaTaskError>(summary.error()).text));
  }
  return answer_json(map::to_json(*summary));
}

Reply tiles_cache_info(const CommandContext& ctx, const CommandArgs&) {
  return answer_json(map::to_json(map::tiles_cache_info(ctx.state->tiles_cache_dir)));
}

Reply clear_tiles_cache(const CommandContext& ctx, const CommandArgs&) {
  auto cleared = map::clear_tiles_cache(ctx.state->tiles_cache_dir);
  // The file-system error is turned into an AppError of the io kind, so the page receives the same
  // error shape as elsewhere.
  if (!cleared) return map_unit_result(err(AppError::io(io_error_text(cleared.error()))));
  return map_unit_result({});
}

Reply ign_altitude(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(latitude, args.number("latitude"));
  NVS_ARG(longitude, args.number("longitude"));
  // Altitude needs only the base URL, so no IgnService is built and no key is looked up.
  auto metres =
      map::ign_altitude(latitude, longitude, map::resolve_ign_base_url(), std::string(kAppUserAgent));
  if (!metres) return fail(AppError::other(metres.error().text));
  return answer_json(Json(*metres));
}

}  // namespace nvs::commands
