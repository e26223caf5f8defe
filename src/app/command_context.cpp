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

AppError app_error_from_db(const store::DbError& error) { return AppError::database(error.message); }

AppError app_error_from_store(const store::StoreError& error) {
  return std::visit(
      [](const auto& e) -> AppError {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, store::DbError>) {
          return AppError::database(e.message);
        } else if constexpr (std::is_same_v<E, store::ModelError>) {
          return AppError::component(AppErrorCase::Validation, ComponentError{e.text(), e.debug(), nullptr});
        } else if constexpr (std::is_same_v<E, store::NotFoundError>) {
          NotFoundKind kind = NotFoundKind::Projet;
          if (e.kind == "Point")
            kind = NotFoundKind::Point;
          else if (e.kind == "Série")
            kind = NotFoundKind::Serie;
          else if (e.kind == "Mesure")
            kind = NotFoundKind::Mesure;
          return AppError::not_found(kind, e.id);
        } else {
          return AppError::other(e.message);
        }
      },
      error);
}

}  // namespace nvs
