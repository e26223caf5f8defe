#pragma once
// The few outside web pages the page may open in the system browser.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace nvs {

inline constexpr std::string_view kGroqKeyPage = "https://console.groq.com/keys";
inline constexpr std::string_view kInfoclimatKeyPage = "https://www.infoclimat.fr/opendata/";
inline constexpr std::string_view kRommaKeyPage = "https://www.romma.fr/";
inline constexpr std::string_view kRommaStationPagePrefix = "https://www.romma.fr/station_24.php?id=";

// The station page of a ROMMA station id of 1 to 9 ASCII digits (after trimming), else none.
std::optional<std::string> romma_station_page_url(std::string_view station_id);

// Byte-exact allow-list: the three key pages and the ROMMA station pages.
bool external_url_allowed(std::string_view url);

// Opens an address with the system's default handler, without any shell; the error is the
// system's text.
using UrlOpener = std::function<Result<void, std::string>(const std::string& url)>;
Result<void, std::string> open_url_with_system(const std::string& url);

// What the user reads when no browser opened: the address to copy by hand (the system's own
// reason, in English, would tell the user nothing).
std::string browser_not_opened_text(std::string_view url);

}  // namespace nvs
