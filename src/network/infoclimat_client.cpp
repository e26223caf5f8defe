/*
 * Fetches a station's history window by window and merges the answers into one InfoclimatHours.
 * fetch_infoclimat_hours cuts the period with infoclimat_windows, builds one URL per window, gets
 * the body through the relay or direct_get, and hands it to parse_infoclimat_response. Records
 * pile up in window order, then are sorted and deduplicated once after the loop. A window without
 * the station is skipped, while any other error ends the fetch and drops what was gathered.
 */
#include "network/infoclimat_client.h"

#include <thread>

#include "core/helpers.h"
#include "net/http_client.h"
#include "network/infoclimat_quota.h"
#include "relay/relay_http.h"

namespace nvs::network {

namespace {

using Kind = InfoclimatError::Kind;

UtcInstant instant_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return UtcInstant{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

Result<std::string, InfoclimatError> direct_get(const net::HttpClient& client, const std::string& url,
                                                const std::string& key) {
  net::Request request;
  request.url = url;
  request.max_body_bytes = relay::kInfoclimatAnswerMaxBytes;
  auto response = client.send(request);
  // The URL carries the key as its token and an error message may quote it, so the key is masked
  // before the text leaves here.
  if (!response) return err(InfoclimatError::of(Kind::Network, relay::mask_infoclimat_token(response.error().message, key)));
  if (response->truncated) return err(relay::infoclimat_answer_too_large());
  const long status = response->status;
  // The body is checked whatever the status: a refusal sent with status 200 must become a key
  // error, not reach the parser as data.
  if (status == 401 || status == 403 || relay::is_infoclimat_key_refusal(response->body))
    return err(relay::infoclimat_key_refused_error(relay::mask_infoclimat_token(response->body, key)));
  if (response->success()) return std::move(response->body);
  std::string body;
  // Masking comes before the cut to 300 characters; the other way round, a key cut at the limit
  // would no longer match and its beginning would show.
  push_first_chars(body, relay::mask_infoclimat_token(response->body, key), 300);
  return err(InfoclimatError::http(static_cast<std::uint16_t>(status), std::move(body)));
}

}  // namespace

std::string infoclimat_base_url() {
  return net::service_base_url("https://www.infoclimat.fr", "NVS_INFOCLIMAT_BASE_URL");
}

std::vector<InfoclimatWindow> infoclimat_windows(CivilDate start, CivilDate end) {
  std::vector<InfoclimatWindow> windows;
  const std::int64_t last_day = days_from_civil(end);
  for (std::int64_t d = days_from_civil(start); d <= last_day;) {
    // Both ends are included, hence the minus one: 1 to 10 January gives 1 to 7, then 8 to 10. An
    // end before the start gives no window.
    const std::int64_t last = std::min(d + kInfoclimatWindowDays - 1, last_day);
    windows.push_back({civil_from_days(d), civil_from_days(last)});
    d = last + 1;
  }
  return windows;
}

Result<InfoclimatHours, InfoclimatError> fetch_infoclimat_hours(const std::string& station_id, CivilDate start,
                                                                CivilDate end, const InfoclimatFetchOptions& options) {
  if (!options.key) return err(InfoclimatError::of(Kind::CleIntrouvable, options.key.error()));
  const std::string& key = *options.key;

  net::ClientOptions client_options;
  client_options.user_agent = std::string(kAppUserAgent);
  client_options.total_timeout = std::chrono::seconds(60);
  client_options.follow_redirects = false;
  client_options.secure_only = true;
  client_options.ca_pem = options.ca_pem;
  auto client = net::HttpClient::create(std::move(client_options));
  if (!client) return err(InfoclimatError::of(Kind::Network, relay::mask_infoclimat_token(client.error().message, key)));

  // Without this test a reversed period would give no window and pass for a successful, empty
  // fetch.
  if (end < start) return err(InfoclimatError::periode_invalide(start, end));

  const bool relayed = options.relay && options.relay->enabled;
  const std::string base = options.base_url.empty() ? infoclimat_base_url() : options.base_url;
  InfoclimatHours hours;
  hours.station_id = station_id;
  hours.windows = infoclimat_windows(start, end);
  const std::size_t total = hours.windows.size();
  for (std::size_t i = 0; i < total; ++i) {
    const InfoclimatWindow& w = hours.windows[i];
    // The pause lies between requests, not before the first: three windows wait twice, 2.02 s in
    // all.
    if (i > 0) std::this_thread::sleep_for(kInfoclimatPause);
    if (options.progress) {
      Json event = Json::object();
      event["station_id"] = station_id;
      event["current"] = i + 1;
      event["total"] = total;
      event["start"] = format_civil_date(w.first);
      event["end"] = format_civil_date(w.last);
      options.progress(event);
    }
    const std::string url = base + "/opendata/?version=2&method=get&format=json&stations[]=" +
                            percent_encode(station_id) + "&start=" + format_civil_date(w.first) +
                            "&end=" + format_civil_date(w.last) + "&token=" + percent_encode(key);
    auto body = relayed ? relay::relay_http_get(*options.relay, url, key) : direct_get(**client, url, key);
    Result<InfoclimatAnswer, InfoclimatError> answer =
        body ? parse_infoclimat_response(*body, station_id) : Result<InfoclimatAnswer, InfoclimatError>(err(body.error()));
    (void)count_infoclimat_request(options.quota_path, instant_now());
    // The request has been counted by this point, so one that failed or gave an unreadable answer
    // counts too.
    if (!answer) {
      const InfoclimatError& e = answer.error();
      // The station's absence comes in two forms, a kind of its own or an API message. Neither is
      // final, since another window may hold data; if all are skipped, the result is a success
      // without records.
      if (e.kind == Kind::StationAbsente || (e.kind == Kind::Api && e.text.find("aucune station") != std::string::npos))
        continue;
      return err(e);
    }
    hours.unreadable_complements += answer->unreadable_complements;
    for (auto& warning : answer->warnings) hours.warnings.push_back(std::move(warning));
    for (auto& record : answer->records) hours.records.push_back(std::move(record));
    // The first window that gives an interval or a station description settles it for the whole
    // period.
    if (!hours.sample_interval_seconds) hours.sample_interval_seconds = answer->sample_interval_seconds;
    if (!hours.station) hours.station = std::move(answer->station);
  }
  hours.duplicates_removed = sort_dedup_infoclimat_records(hours.records);
  return hours;
}

}  // namespace nvs::network
