#pragma once
// The small page of the shell tests (tests/shell/fixture_page), embedded like the application's page.

#include "shell/assets.h"

namespace nvs::test {
const nvs::shell::AssetTable& fixture_page_assets();
}
