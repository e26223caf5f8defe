#include "app/commands_analysis.h"

#include <variant>

#include "app/api_keys.h"
#include "app/helpers.h"
#include "map/altitude.h"
#include "map/ign_service.h"
#include "map/tile_area.h"
#include "map/tiles.h"

namespace nvs::commands {

namespace {

// The access key of the IGN scan25 layer, looked up like the providers' keys.
constexpr ApiKeySpec kIgnScan25KeySpec{"IGN", "API.IGN.env", "NVS_IGN_SCAN25_KEY", ""};

map::IgnService ign_service(bool with_scan25_key) {
  map::IgnService service;
  service.base_url = map::resolve_ign_base_url();
  if (with_scan25_key) {
    auto key = lookup_api_key(kIgnScan25KeySpec);
    if (key) service.scan25_key = std::move(key->value);
  }
  return service;
}

AppError tile_error(const map::TileError& e) {
  static constexpr const char* kKinds[] = {"UnknownSource", "Unavailable", "InvalidPlan", "Io"};
  ComponentError component{e.display(), std::string(kKinds[static_cast<int>(e.kind)]) + "(" + e.detail + ")",
                           nullptr};
  if (e.kind == map::TileError::Kind::Io)
    component.cause = std::make_shared<const ErrorValue>(ErrorValue{e.detail, e.detail, nullptr});
  return AppError::component(AppErrorCase::Tile, std::move(component));
}

Reply fail(const AppError& e) { return Rejection{serialize_app_error(e)}; }

}  // namespace

Reply get_tile(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(source, args.text("source"));
  NVS_ARG(z, args.u32("z"));
  NVS_ARG(x, args.u32("x"));
  NVS_ARG(y, args.u32("y"));
  if (!ctx.state->tiles_client) return fail(AppError::other("client HTTP tuiles indisponible"));
  auto tile = map::get_tile(ctx.state->tiles_cache_dir, *ctx.state->tiles_client,
                            ign_service(source == "scan25"), source, z, x, y);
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
  map::EventSink sink = [events](std::string_view name, const Json& payload) {
    if (events) events->emit(name, payload);
  };
  auto summary = map::download_tile_area(ctx.state->tiles_cache_dir, ign_service(source == "scan25"),
                                         std::string(kAppUserAgent), source, min_zoom, max_zoom,
                                         map::AreaBox{north, south, east, west}, sink);
  if (!summary) {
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
  if (!cleared) return map_unit_result(err(AppError::io(io_error_text(cleared.error()))));
  return map_unit_result({});
}

Reply ign_altitude(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(latitude, args.number("latitude"));
  NVS_ARG(longitude, args.number("longitude"));
  auto metres =
      map::ign_altitude(latitude, longitude, map::resolve_ign_base_url(), std::string(kAppUserAgent));
  if (!metres) return fail(AppError::other(metres.error().text));
  return answer_json(Json(*metres));
}

}  // namespace nvs::commands
