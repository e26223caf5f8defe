/*
 * Builds the French refusal text that names a command not yet available, and wraps it as a
 * serialized application error.
 */
#include "app/command_context.h"

#include <variant>

namespace nvs {

std::string not_available_text(std::string_view command) {
  return "Cette fonction n'est pas encore disponible dans cette version de Nivaloe (" + std::string(command) +
         ").";
}

Reply not_available(std::string_view command) {
  return Rejection{serialize_app_error(AppError::other(not_available_text(command)))};
}


}  // namespace nvs
