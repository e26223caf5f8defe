#pragma once
// Opening of an address with the desktop's default program.

#include <string>
#include <string_view>

#include "core/result.h"

namespace nvs::shell {

// Asks the desktop to open `uri` (GIO default handler); does not wait for the program. The error is
// the system's text.
Result<void, std::string> open_url(std::string_view uri);

}  // namespace nvs::shell
