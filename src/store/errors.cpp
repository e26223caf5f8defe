/*
 * Turns the store's errors into plain text or into the application's error type. Both functions on
 * StoreError dispatch through std::visit, so each alternative needs an overload in both visitors,
 * and the converting one hands database and model errors to the single-type overloads.
 */
#include "store/errors.h"

namespace nvs::store {

std::string error_detail(const StoreError& error) {
  struct Visitor {
    std::string operator()(const DbError& e) const { return e.message; }
    std::string operator()(const ModelError& e) const { return e.text(); }
    std::string operator()(const NotFoundError& e) const { return e.kind + " " + e.id; }
    std::string operator()(const OtherError& e) const { return e.message; }
  };
  return std::visit(Visitor{}, error);
}

// The disk-full verdict is taken here because the SQLite code and errno are not passed on.
AppError app_error_of(const DbError& error) { return AppError::database(error.message, is_disk_full(error)); }

AppError app_error_of(const ModelError& error) {
  return AppError::component(AppErrorCase::Validation, ComponentError{error.text(), error.debug(), nullptr});
}

AppError app_error_of(const StoreError& error) {
  struct Visitor {
    AppError operator()(const DbError& e) const { return app_error_of(e); }
    AppError operator()(const ModelError& e) const { return app_error_of(e); }
    AppError operator()(const NotFoundError& e) const {
      // A kind other than the three strings below, compared byte for byte, becomes Point.
      NotFoundKind kind = NotFoundKind::Point;
      if (e.kind == "Projet") kind = NotFoundKind::Projet;
      if (e.kind == "Série") kind = NotFoundKind::Serie;
      if (e.kind == "Mesure") kind = NotFoundKind::Mesure;
      return AppError::not_found(kind, e.id);
    }
    AppError operator()(const OtherError& e) const { return AppError::other(e.message); }
  };
  return std::visit(Visitor{}, error);
}

}  // namespace nvs::store
