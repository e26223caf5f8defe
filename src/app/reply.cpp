#include "app/reply.h"

namespace nvs {

Result<std::string, std::string> write_json(const Json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return err(std::string(e.what()));
  }
}

Json serialize_app_error(const AppError& error) { return Json(error.display()); }

Reply reject_with_text(std::string text) { return Rejection{Json(std::move(text))}; }

Reply answer_json(const Json& value) {
  auto text = write_json(value);
  if (!text.ok()) return reject_with_text(std::move(text).error());
  return JsonAnswer{std::move(text).value()};
}

Reply map_unit_result(Result<void, AppError> result) {
  if (!result.ok()) return Rejection{serialize_app_error(result.error())};
  return JsonAnswer{"null"};
}

Reply respond_optional_text(Result<std::optional<std::string>, AppError> result) {
  return map_command_result(std::move(result));
}

Reply map_binary_response_error(Result<std::vector<std::uint8_t>, AppError> result) {
  if (!result.ok()) return Rejection{serialize_app_error(result.error())};
  return RawAnswer{std::move(result).value()};
}

}  // namespace nvs
