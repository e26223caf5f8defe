#pragma once
// JSON values keep their keys in insertion order: every JSON form is written in a fixed key order.

#include <nlohmann/json.hpp>

namespace nvs {
using Json = nlohmann::ordered_json;
}
