#include "app/commands_rc5.h"

#include <exception>

#include "logger/discovery.h"

namespace nvs::commands {

namespace {

template <class T>
Result<T, AppError> as_app(Result<T, rc5::Rc5SerialError> r) {
  if (!r) return err(rc5::to_app_error(r.error()));
  return std::move(*r);
}

}  // namespace

Reply list_rc5_ports(const CommandContext&, const CommandArgs&) {
  return map_value_result(as_app(rc5::list_candidate_ports()));
}

Reply rescan_rc5(const CommandContext& ctx, const CommandArgs&) {
  std::lock_guard lock(ctx.state->rc5_watch.mutex);
  if (ctx.state->rc5_watch.value) ctx.state->rc5_watch.value->rescan->store(true);
  return map_unit_result({});
}

Reply identify_rc5(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(port_name, args.opt_text("port_name"));
  try {
    return map_value_result(as_app(rc5::identify_rc5(port_name)));
  } catch (const std::exception& e) {
    return map_unit_result(err(AppError::other(std::string("L'identification n'a pas pu aboutir : ") + e.what())));
  }
}

}  // namespace nvs::commands
