/*
 * Answers how much of the shared daily quota is used, and by whom. One SSH command returns the
 * collector's counter and the end of the call journal, split by a marker; the counting step keeps
 * what belongs to the current day in Paris, groups it by device and sums it. Counting takes its
 * clock and device as arguments, so it depends on neither the network nor the cache. The last
 * successful reading is shared by all callers behind a mutex, and the enabled setting is checked
 * before that cache is consulted.
 */
#include "relay/quota_partage.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>

#include "core/helpers.h"
#include "core/json_strict.h"
#include "core/utf8.h"
#include "crypto/base64.h"
#include "relay/ssh_client.h"
#include "store/errors.h"

namespace nvs::relay {

// A missing file prints nothing, but the marker is always printed, so the two parts can be told
// apart even when one is empty. Its leading line break keeps it off the last line of the counter
// file.
const std::string_view kQuotaReadCommand =
    "q=\"$HOME\"/nvs-collecte/quota.json; if [ -f \"$q\" ]; then head -c 4096 -- \"$q\"; fi; printf "
    "'\\n__NVS_JOURNAL__\\n'; j=\"$HOME\"/nvs-relais/journal/appels.log; if [ -f \"$j\" ]; then tail -n 20000 -- "
    "\"$j\" | head -c 1591808; fi";

namespace {

// Must stay above the largest output of the command: 4096 bytes of counter, 17 for the marker and
// its line breaks, and 1591808 of journal make 1595921.
constexpr std::uint64_t kQuotaOutputCap = 1'600'000;
constexpr std::string_view kMarker = "__NVS_JOURNAL__";

struct CacheEntry {
  QuotaPartage value;
  std::chrono::steady_clock::time_point at;
};
// Guards `quota_cache`. It is held just to read or replace the entry, never during the SSH
// command, so a slow server does not block other callers.
std::mutex quota_cache_mutex;
std::optional<CacheEntry> quota_cache;

UtcInstant system_now() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return UtcInstant{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// Accepts one optional sign and then digits alone. The sign is taken off first because
// `std::from_chars` refuses a "+"; the digit test then rejects "+-5", and a value beyond 64 bits
// gives none.
std::optional<std::int64_t> read_signed(std::string_view t) {
  if (t.empty()) return std::nullopt;
  bool negative = false;
  if (t.front() == '+' || t.front() == '-') {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  // Read with the sign so that the 64-bit minimum fits.
  std::string text = (negative ? "-" : "") + std::string(t);
  std::int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> read_unsigned(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// At most the first four fields, split at runs of Unicode white space.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < line.size() && fields.size() < 4) {
    const auto c = utf8::decode_at(line, pos);
    if (utf8::is_white_space(c.code)) {
      if (start != std::string_view::npos) {
        fields.push_back(line.substr(start, pos - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += c.length;
  }
  // A field that runs to the end of the line has no blank after it to close it, so it is added
  // here.
  if (start != std::string_view::npos && fields.size() < 4) fields.push_back(line.substr(start));
  return fields;
}

// Wider than `is_appareil_id`: 1 to 32 ASCII letters or digits, so journal lines with other
// identifier lengths are still counted.
bool is_device_id(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

// The journal carries the name in Base64, which keeps spaces in a name from splitting the field. A
// name that is missing, undecodable, not UTF-8 or empty once cleaned becomes "Appareil", and the
// call still counts.
std::string device_name(std::optional<std::string_view> field) {
  if (!field) return "Appareil";
  auto bytes = crypto::base64_decode(*field);
  if (!bytes) return "Appareil";
  std::string text(bytes->begin(), bytes->end());
  if (!utf8::is_valid(text)) return "Appareil";
  std::string cleaned = sanitize_label(text);
  return cleaned.empty() ? "Appareil" : cleaned;
}

}  // namespace

void to_json(Json& j, const QuotaAppareil& a) {
  j = Json::object();
  j["id"] = a.id;
  j["nom"] = a.nom;
  j["couleur"] = a.couleur;
  j["requetes"] = a.requetes;
  j["moi"] = a.moi;
}

void to_json(Json& j, const QuotaPartage& q) {
  j = Json::object();
  j["plafond"] = q.plafond;
  j["jour"] = q.jour;
  j["automatiques"] = q.automatiques;
  j["manuelles"] = q.manuelles;
  j["appareils"] = q.appareils;
  j["total"] = q.total;
  j["lu_le"] = q.lu_le;
}

// Starts on the 31st and steps back at most six days. For October 2024, the 31st is day 20027, a
// multiple of 7 and so a Thursday; four steps back reach remainder 3, Sunday the 27th. The added 7
// keeps the remainder positive for dates before 1970.
CivilDate last_sunday_of_month(std::int32_t year, std::uint32_t month) {
  CivilDate d{year, month, 31};
  // 1970-01-01 was a Thursday: day number 3 modulo 7 is a Sunday.
  while ((((days_from_civil(d) % 7) + 7) % 7) != 3) --d.day;
  return d;
}

std::int64_t paris_utc_offset(std::int64_t utc_seconds) {
  const CivilDate day = civil_from_days(day_number(utc_seconds));
  // The 3600 added to midnight is 01:00 UTC, the moment of both clock changes. The start is
  // included in summer time and the end is not.
  const std::int64_t summer_start = days_from_civil(last_sunday_of_month(day.year, 3)) * kSecondsPerDay + 3600;
  const std::int64_t summer_end = days_from_civil(last_sunday_of_month(day.year, 10)) * kSecondsPerDay + 3600;
  return utc_seconds >= summer_start && utc_seconds < summer_end ? 7200 : 3600;
}

ParisWindow paris_window(std::int64_t utc_seconds) {
  ParisWindow w;
  w.jour = civil_from_days(day_number(utc_seconds + paris_utc_offset(utc_seconds)));
  const std::int64_t midnight = days_from_civil(w.jour) * kSecondsPerDay;
  // The offset is taken near midnight and not at the current time, because the two differ on a
  // change day. On 31 March 2024 at noon the offset is 7200, but at 23:00 UTC the evening before
  // it is 3600, so the day starts at 23:00 UTC; the noon offset would start it an hour too early.
  w.start = midnight - paris_utc_offset(midnight - 3600);
  // The margin lets in journal lines stamped up to five minutes ahead of this device's clock.
  w.end = utc_seconds + 300;
  return w;
}

QuotaPartage count_quota_partage(std::string_view output, const AppareilIdentite& moi, UtcInstant now) {
  // Invalid bytes are replaced first, so one damaged line does not spoil the rest. The views below
  // point into `text`, which must outlive them.
  const std::string text = utf8::lossy(output);
  std::string_view quota_part = text, journal_part;
  if (const auto at = text.find(kMarker); at != std::string::npos) {
    quota_part = std::string_view(text).substr(0, at);
    journal_part = std::string_view(text).substr(at + kMarker.size());
  }
  const ParisWindow window = paris_window(now.seconds);
  QuotaPartage q;
  q.jour = format_civil_date(window.jour);
  q.lu_le = format_utc_rfc3339(now);

  if (auto collector = parse_json_strict(utf8::trim(quota_part)); collector && collector->is_object()) {
    const Json& o = *collector;
    auto date = o.find("date");
    auto count = o.find("requetes");
    // The counter is taken only if it fits in 32 bits and its date is today's in Paris. A file
    // left from yesterday, or one that is unreadable, counts as 0.
    if (date != o.end() && date->is_string() && count != o.end() && count->is_number_unsigned() &&
        count->get<std::uint64_t>() <= UINT32_MAX && date->get<std::string>() == q.jour)
      q.automatiques = static_cast<std::uint32_t>(count->get<std::uint64_t>());
  }

  std::map<std::string, QuotaAppareil> devices;  // ascending byte order of ids
  for (std::string_view line : text_lines(journal_part)) {
    const auto f = fields_of(line);
    if (f.empty()) continue;
    const auto time = read_signed(f[0]);
    if (!time || *time < window.start || *time > window.end) continue;
    if (f.size() < 2) continue;
    // Tested before the identifier check, because "admin" would also pass as a device identifier.
    if (f[1] == "admin") {
      ++q.manuelles;
      continue;
    }
    if (!is_device_id(f[1])) continue;
    std::uint8_t couleur = 0;
    // A missing, unreadable or out-of-range colour falls back to 0 without losing the call.
    if (f.size() > 2)
      if (auto c = read_unsigned(f[2]); c && *c <= 7) couleur = static_cast<std::uint8_t>(*c);
    auto [it, fresh] = devices.try_emplace(std::string(f[1]));
    if (fresh) {
      it->second.id = it->first;
      it->second.moi = it->first == moi.id;
    }
    ++it->second.requetes;
    // Name and colour follow the last counted line of each device, so a rename during the day
    // replaces the earlier name.
    it->second.nom = device_name(f.size() > 3 ? std::optional<std::string_view>(f[3]) : std::nullopt);
    it->second.couleur = couleur;
  }
  // The local identity wins over the journal, whose lines may still carry this device's former
  // name or colour.
  if (auto mine = devices.find(moi.id); mine != devices.end()) {
    mine->second.nom = moi.nom;
    mine->second.couleur = moi.couleur;
  }
  for (auto& [id, device] : devices) q.appareils.push_back(std::move(device));
  // This device comes first, then the others by falling count. The sort is stable, so equal counts
  // keep the identifier order of the map.
  std::stable_sort(q.appareils.begin(), q.appareils.end(), [](const QuotaAppareil& a, const QuotaAppareil& b) {
    if (a.moi != b.moi) return a.moi;
    return a.requetes > b.requetes;
  });
  // Summed in 64 bits and then capped, so a very large counter cannot wrap round to a small total.
  std::uint64_t total = std::uint64_t{q.automatiques} + q.manuelles;
  for (const auto& d : q.appareils) total += d.requetes;
  q.total = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
  return q;
}

Result<std::optional<QuotaPartage>, AppError> quota_partage(store::Db& db, bool forcer) {
  auto settings = load_ssh_relay_settings(db);
  if (!settings) return err(std::move(settings.error()));
  if (!*settings || !(*settings)->enabled) return std::optional<QuotaPartage>{};
  // `forcer` skips reading the cache, but its result is still stored for later callers. The steady
  // clock keeps the entry's age right when the system time is changed.
  if (!forcer) {
    std::lock_guard lock(quota_cache_mutex);
    if (quota_cache && std::chrono::steady_clock::now() - quota_cache->at < std::chrono::seconds(60))
      return std::optional<QuotaPartage>(quota_cache->value);
  }
  auto moi = load_appareil_identite(db);
  if (!moi) return err(store::app_error_of(moi.error()));
  auto output = run_ssh_command(**settings, kQuotaReadCommand, kQuotaOutputCap);
  // On failure the cache is left as it was, so an unforced call may still answer from an entry
  // that is recent enough.
  if (!output) return err(AppError::other("Quota partagé illisible : " + output.error().display()));
  QuotaPartage q = count_quota_partage(output->stdout_bytes, *moi, system_now());
  {
    std::lock_guard lock(quota_cache_mutex);
    quota_cache = CacheEntry{q, std::chrono::steady_clock::now()};
  }
  return std::optional<QuotaPartage>(std::move(q));
}

void clear_quota_partage_cache() {
  std::lock_guard lock(quota_cache_mutex);
  quota_cache.reset();
}

}  // namespace nvs::relay
