#pragma once
// Folder share/: sharing points by code through the maker's share server. Uses core/, crypto/,
// platform/, net/, store/, import/.
// The error of every sharing operation, with its French display text.

#include <string>

#include "core/app_error.h"

namespace nvs::share {

struct ShareError {
  enum class Kind {
    InvalidCode,
    NotFound,
    RateLimited,     // text: the wait ("2 h")
    Saturated,
    TooLarge,        // text: the size, limit: the limit
    Rejected,        // text: the server's or our message
    Network,         // text: the transport's description
    Unexpected,      // text: what was wrong with the answer
    InvalidContent,  // text: the broken rule
    NothingToShare,
    NotIssuedHere,
  };
  Kind kind = Kind::Unexpected;
  std::string text;
  std::string limit;

  static ShareError of(Kind k, std::string text = {}, std::string limit = {}) {
    return ShareError{k, std::move(text), std::move(limit)};
  }
  std::string display() const;
  // The application error Other holding the display text.
  AppError to_app_error() const { return AppError::other(display()); }
};

}  // namespace nvs::share
