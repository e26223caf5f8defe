#pragma once
// The update check: its settings, the exchange with the maker's update server, and the addresses
// allowed to open the download in the browser.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "store/db.h"
#include "store/errors.h"

namespace nvs::update {

inline constexpr std::string_view kModeSetting = "update_check_mode";
inline constexpr std::string_view kChannelSetting = "update_channel";
inline constexpr std::string_view kSkippedSetting = "update_skipped_version";
inline constexpr std::string_view kLastCheckSetting = "update_last_check_at";

// The maker's server origin: NVS_SERVER_ORIGIN when acceptable, else the build's default.
std::string update_server_origin();
// origin + "/nvs/downloads/" and origin + "/nvs/download/?maj=".
std::string downloads_prefix(std::string_view origin);
std::string download_page_prefix(std::string_view origin);

struct UpdateSettings {
  bool notify = true;
  bool beta = false;
  std::optional<std::string> skipped_version;
  std::optional<std::int64_t> last_check_at;  // seconds since the epoch
};

Result<UpdateSettings, store::DbError> read_update_settings(store::Db& db);
// The settings as the page receives them (mode, channel, current_version, …).
Json update_settings_json(const UpdateSettings& s);

struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string url;
  std::optional<std::string> pub_date;
  bool prerelease = false;
};
Json update_offer_json(const UpdateOffer& offer);

struct UpdateServer {
  std::string origin;  // scheme, host and port, without a final '/'
  std::string ca_pem;  // tests over HTTPS
};

// One blocking GET of the update API; nothing when no newer version is offered; the error is the
// French reason.
Result<std::optional<UpdateOffer>, std::string> query_update_server(bool beta, const UpdateServer& server);

using UpdateQuery = std::function<Result<std::optional<UpdateOffer>, std::string>(bool beta)>;

// The whole check: settings, the query (skipped when automatic and checks are off), the last-check
// instant, and the answer (current_version, available, skipped, checked).
Result<Json, AppError> check_for_update(store::Db& db, bool manual, const UpdateQuery& query);

// The URL when it may be opened in the browser, else the refusal text.
Result<void, std::string> check_download_url(std::string_view url, std::string_view origin);

}  // namespace nvs::update
