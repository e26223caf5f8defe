/*
 * Decides which outside addresses may be opened, and opens one through GIO with the desktop's
 * default handler. The opener does not consult the allow-list, so external_url_allowed has to be
 * called before it.
 */
#include "app/external_url.h"

#include <gio/gio.h>

#include "core/utf8.h"

namespace nvs {

std::optional<std::string> romma_station_page_url(std::string_view station_id) {
  const std::string_view id = utf8::trim(station_id);
  if (id.empty() || id.size() > 9) return std::nullopt;
  for (char ch : id)
    if (ch < '0' || ch > '9') return std::nullopt;
  return std::string(kRommaStationPagePrefix) + std::string(id);
}

bool external_url_allowed(std::string_view url) {
  if (url == kGroqKeyPage || url == kInfoclimatKeyPage || url == kRommaKeyPage) return true;
  if (url.starts_with(kRommaStationPagePrefix)) {
    // Rebuilding the address and comparing refuses what trimming would forgive: an id of " 12"
    // builds the address for "12", which differs from the one given.
    const auto built = romma_station_page_url(url.substr(kRommaStationPagePrefix.size()));
    return built && *built == url;
  }
  return false;
}

Result<void, std::string> open_url_with_system(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string text = error && error->message ? error->message : "erreur inconnue";
  // The error belongs to this function; its message is copied before it is freed.
  if (error) g_error_free(error);
  return err(std::move(text));
}

std::string browser_not_opened_text(std::string_view url) {
  return "Aucun navigateur n'a pu être ouvert sur ce poste. Copiez cette adresse dans votre navigateur : " +
         std::string(url);
}

}  // namespace nvs
