#pragma once
// Folder cloud/: the cloud account, the sealed records and documents kept on the maker's server.
// Uses core/, crypto/, platform/, net/ and store/.
// The error of every cloud operation and its French display texts.

#include <string>

#include "core/app_error.h"

namespace nvs::cloud {

struct CloudError {
  enum class Kind { Message, Unreachable, BadResponse, Internal, Database };
  Kind kind = Kind::Internal;
  std::string text;  // the held text; for Database, the database error's description

  static CloudError message(std::string t) { return {Kind::Message, std::move(t)}; }
  static CloudError unreachable(std::string t) { return {Kind::Unreachable, std::move(t)}; }
  static CloudError bad_response(std::string t) { return {Kind::BadResponse, std::move(t)}; }
  static CloudError internal(std::string t) { return {Kind::Internal, std::move(t)}; }
  static CloudError database(std::string t) { return {Kind::Database, std::move(t)}; }
  // An application error met inside a cloud operation: Internal holding its display text.
  static CloudError of_app_error(const AppError& e) { return internal(fmt_app_error(e)); }

  std::string display() const;
  // The application error `Other` holding the display text, as the commands answer it.
  AppError to_app_error() const { return AppError::other(display()); }
};

}  // namespace nvs::cloud
