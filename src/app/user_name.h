#pragma once
// The user's first name, kept in the app setting "user_name".

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "store/db.h"

namespace nvs {

inline constexpr std::string_view kUserNameKey = "user_name";
inline constexpr std::size_t kUserNameMaxChars = 60;

// The stored name trimmed, or none when absent or blank.
Result<std::optional<std::string>, store::DbError> load_user_name(store::Db& db);

// The name trimmed of Unicode white space, or the French refusal (empty, or more than 60 characters).
Result<std::string, std::string> validate_user_name(std::string_view name);

}  // namespace nvs
