#pragma once
// One synchronisation run between the store and the cloud account: the change list applied here,
// the local inventory uploaded where it changed (months on two workers), local deletions sent to
// the server, and the position in the change list kept for the next run.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/api.h"
#include "cloud/cloud_error.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/protector.h"
#include "store/db.h"

namespace nvs::cloud {

inline constexpr std::int64_t kAutoExcludeAbove = 10000000;
// One run reads at most this many change pages, and stops after the page that reaches this many
// changes; the next run goes on from there.
inline constexpr std::size_t kMaxChangePages = 1000;
inline constexpr std::size_t kMaxChangeRecords = 200000;
// Runs in a row in which a record may fail to be received before its change is passed.
inline constexpr int kRecordTries = 3;
// "{position held}|{runs}": the change that holds the position and how many runs it failed.
inline constexpr const char* kRetrySetting = "cloud_sync_retry";

struct CloudProgress {
  std::string phase;  // "suppression", "reception", "verification" or "envoi"
  std::string projet;
  std::string label;
  std::uint64_t done = 0;
  std::uint64_t total = 0;  // 0: unknown
};
Json to_json(const CloudProgress& progress);

// Called from the run's thread and from the month workers.
using ProgressEmitter = std::function<void(const CloudProgress&)>;

struct SyncOutcome {
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t deleted = 0;
  std::vector<std::string> details;
};
Json to_json(const SyncOutcome& outcome);

struct MonthJob {
  std::string key;
  std::string series_id;
  std::string label;
  std::int64_t month = 0;
  std::int64_t version = 0;
};

// Demonstration projects always; else the "cloud_exclude:" choice; else above 10,000,000 measurements.
bool is_project_sync_excluded(store::Db& db, std::string_view project_id, std::int64_t measurement_count);

// "« {point} », {month name} {year}".
std::string month_job_label(std::string_view point_name, std::int64_t month);
// The details line of hand corrections of this device given up for another device's: "1 correction
// remplacée par celle d'un autre appareil", "2 corrections remplacées par celles d'un autre appareil".
std::string corrections_replaced_text(std::size_t count);

// Told of each record stored on the server, with its sealed size.
using StoredSink = std::function<void(const std::string& key, std::uint64_t sealed_size)>;

// Builds and uploads the jobs' months on at most two threads; answers the months stored.
std::uint64_t run_month_uploads(store::Db& db, const CloudClient& client, std::string_view token,
                                std::string_view data_key, const std::vector<MonthJob>& jobs,
                                const ProgressEmitter& progress, const StoredSink& stored = {});

// One run against the API base `base`; a second run in the same process waits for the first.
Result<SyncOutcome, CloudError> run_cloud_sync(store::Db& db, const platform::SecretProtector& protector,
                                               const std::string& base, const ProgressEmitter& progress);

}  // namespace nvs::cloud
