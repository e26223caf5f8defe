#pragma once
// Share codes: six characters of Crockford's base-32 alphabet, typed freely, shown as "M7Q-2WD".

#include <string>
#include <string_view>

#include "core/result.h"
#include "share/share_error.h"

namespace nvs::share {

inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Drops spaces, hyphens and no-break spaces, upper-cases a-z, reads I and L as 1 and O as 0;
// anything but six alphabet characters is InvalidCode.
Result<std::string, ShareError> normalize_share_code(std::string_view typed);
// "M7Q2WD" -> "M7Q-2WD"; a text of another length is returned unchanged.
std::string display_share_code(std::string_view code);

}  // namespace nvs::share
