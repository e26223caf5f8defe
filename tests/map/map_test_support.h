#pragma once
// Small helpers of the map tests: the user agent, and the shared scratch folder and file helpers.

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace nvs::maptest {

inline constexpr const char* kUserAgent = "Nivaloe/0.1 (usage personnel, non commercial)";

using nvs::testing::read_file;
using nvs::testing::ScratchDir;
using nvs::testing::write_file;

}  // namespace nvs::maptest
