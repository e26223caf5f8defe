#pragma once
// What the running instance does with a second launch's command line.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nvs::shell {

inline constexpr std::string_view kPackageOpenedEvent = "nvs-paquet-ouvert";

// The first argument after argument 0 whose lower-case form ends with ".nvs", as received.
std::optional<std::string> package_argument(const std::vector<std::string>& argv);

// Brings the window to the front (`focus_window` may be empty when there is no window), then emits
// `nvs-paquet-ouvert` with the first package argument; a failed emission writes a diagnostic line.
void on_second_instance(const std::vector<std::string>& argv, const std::function<void()>& focus_window);

}  // namespace nvs::shell
