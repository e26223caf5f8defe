#pragma once
// Errors of the store routines; the command layer wraps them into the application error.

#include <string>
#include <variant>

#include "core/app_error.h"
#include "store/db.h"
#include "store/model.h"

namespace nvs::store {

// A missing row: the kind ("Projet", "Point", "Série", "Mesure") and the identifier asked for.
struct NotFoundError {
  std::string kind;
  std::string id;
};

// A failure described by a plain French text, shown unchanged.
struct OtherError {
  std::string message;
};

using StoreError = std::variant<DbError, ModelError, NotFoundError, OtherError>;

inline StoreError not_found(std::string kind, std::string id) {
  return NotFoundError{std::move(kind), std::move(id)};
}

// The carried text: SQLite's text, the model error's text, "<kind> <id>", or the plain text.
std::string error_detail(const StoreError& error);

// Store errors as application errors: Database, Validation, NotFound or Other.
AppError app_error_of(const StoreError& error);
AppError app_error_of(const DbError& error);
AppError app_error_of(const ModelError& error);

}  // namespace nvs::store
