#include "cloud/sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "cloud/account.h"
#include "cloud/documents.h"
#include "cloud/month_packet.h"
#include "cloud/record_keys.h"
#include "cloud/sealed.h"
#include "cloud/synced_hashes.h"
#include "crypto/bytes.h"
#include "store/errors.h"
#include "store/queries.h"
#include "store/settings.h"

namespace nvs::cloud {

Json to_json(const CloudProgress& p) {
  Json out = Json::object();
  out["phase"] = p.phase;
  out["projet"] = p.projet;
  out["label"] = p.label;
  out["done"] = p.done;
  out["total"] = p.total;
  return out;
}

Json to_json(const SyncOutcome& o) {
  Json out = Json::object();
  out["uploaded"] = o.uploaded;
  out["downloaded"] = o.downloaded;
  out["deleted"] = o.deleted;
  out["details"] = o.details;
  return out;
}

bool is_project_sync_excluded(store::Db& db, std::string_view project_id, std::int64_t measurement_count) {
  if (store::is_demo_project(db, project_id)) return true;
  auto choice = store::get_app_setting(db, "cloud_exclude:" + std::string(project_id));
  if (choice && *choice) {
    if (**choice == "1") return true;
    if (**choice == "0") return false;
  }
  return measurement_count > kAutoExcludeAbove;
}

std::string month_job_label(std::string_view point_name, std::int64_t month) {
  static const char* const names[] = {"janvier", "février", "mars",      "avril",   "mai",      "juin",
                                      "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};
  const std::int64_t m = month % 100;
  const std::string name = m >= 1 && m <= 12 ? names[m - 1] : "";
  return "« " + std::string(point_name) + " », " + name + " " + std::to_string(month / 100);
}

namespace {

void emit(const ProgressEmitter& progress, std::string phase, std::string projet, std::string label,
          std::uint64_t done, std::uint64_t total) {
  if (!progress) return;
  try {
    progress(CloudProgress{std::move(phase), std::move(projet), std::move(label), done, total});
  } catch (...) {
    // progress never affects the run
  }
}

// An optional sign then decimal digits, within 64 bits; 0 otherwise.
std::int64_t parse_position(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::string_view s = *text;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 19) return 0;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (v > limit) return 0;
  if (negative) return v == limit ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

// What this run wrote on the server: the sealed size of an upload, none for a deletion.
class WrittenKeys {
 public:
  void stored(const std::string& key, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    keys_[key] = size;
  }
  void deleted(const std::string& key) {
    std::lock_guard lock(mutex_);
    keys_[key] = std::nullopt;
  }
  // The change matches what this run wrote last under its key.
  bool is_own(const CloudRecordMeta& change) const {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(change.key);
    if (it == keys_.end()) return false;
    if (change.deleted) return !it->second.has_value();
    return it->second.has_value() && *it->second == change.size;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<std::uint64_t>> keys_;
};

bool is_changed(store::Db& db, const std::string& key, const std::string& hash) {
  auto stored = load_synced_hash(db, key);
  return !stored || !*stored || **stored != hash;
}

struct Run {
  store::Db& db;
  const CloudClient& client;
  const std::string& token;
  const std::string& data_key;
  const ProgressEmitter& progress;
  SyncOutcome outcome;
  WrittenKeys written;

  // Sends a document; stores its content hash when the server took it.
  void send(const std::string& key, const std::string& bytes, const std::string& hash) {
    auto size = put_sealed_record(client, token, key, data_key, bytes);
    if (!size) return;
    written.stored(key, *size);
    (void)store_synced_hash(db, key, hash);
    outcome.uploaded += 1;
  }
};

}  // namespace

std::uint64_t run_month_uploads(store::Db& db, const CloudClient& client, std::string_view token,
                                std::string_view data_key, const std::vector<MonthJob>& jobs,
                                const ProgressEmitter& progress, const StoredSink& stored) {
  if (jobs.empty()) return 0;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> finished{0};
  std::atomic<std::uint64_t> months_stored{0};
  auto worker = [&] {
    // Each worker reads its months on a connection of its own where it can, beside the other.
    const std::unique_ptr<store::Db> reader = store::open_reader(db);
    store::Db& source = reader ? *reader : db;
    while (true) {
      const std::size_t i = next.fetch_add(1);
      if (i >= jobs.size()) return;
      const MonthJob& job = jobs[i];
      emit(progress, "envoi", "", job.label, finished.load(), jobs.size());
      if (auto packet = build_month_packet(source, job.series_id, job.month)) {
        auto size = put_sealed_record(client, token, job.key, data_key, *packet);
        packet->clear();
        packet->shrink_to_fit();
        if (size) {
          if (stored) stored(job.key, *size);
          (void)store_synced_hash(db, job.key, month_sync_text(job.version, job.series_id, job.month));
          months_stored.fetch_add(1);
        }
      }
      finished.fetch_add(1);
    }
  };
  const std::size_t count = std::min<std::size_t>(jobs.size(), 2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < count; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  return months_stored.load();
}

Result<SyncOutcome, CloudError> run_cloud_sync(store::Db& db, const platform::SecretProtector& protector,
                                               const std::string& base, const ProgressEmitter& progress) {
  // One run at a time in the process: a second one waits, then reads what the first left.
  static std::mutex one_run;
  std::lock_guard run_lock(one_run);

  auto setting = [&](const char* key) -> Result<std::optional<std::string>, CloudError> {
    auto v = store::get_app_setting(db, key);
    if (!v) return err(CloudError::of_app_error(store::app_error_of(v.error())));
    return std::move(*v);
  };

  // Step 1: preconditions.
  auto account = setting("cloud_account");
  if (!account) return err(std::move(account.error()));
  if (!*account) return err(CloudError::message("Aucun compte Cloud configuré. Connectez-vous d'abord."));
  auto token_read = read_cloud_token(db, protector);
  if (!token_read) return err(std::move(token_read.error()));
  if (!*token_read) return err(CloudError::message("Session Cloud expirée ou absente. Reconnectez-vous."));
  const std::string token = std::move(**token_read);
  auto stored_key = setting("cloud_data_key");
  if (!stored_key) return err(std::move(stored_key.error()));
  if (!*stored_key) return err(CloudError::message("Clé de chiffrement absente. Reconnectez-vous."));
  auto decoded = decode_data_key(protector, **stored_key);
  if (!decoded) return err(std::move(decoded.error()));
  std::string data_key = std::move(*decoded);
  struct Wipe {
    std::string& key;
    ~Wipe() { crypto::wipe(key); }
  } wipe_key{data_key};
  if (data_key.size() != 32) return err(CloudError::message("Clé locale invalide."));
  auto client_made = cloud_http_client(base);
  if (!client_made) return err(std::move(client_made.error()));
  const CloudClient client = std::move(*client_made);
  auto position = setting("cloud_last_sync_seq");
  if (!position) return err(std::move(position.error()));
  std::int64_t since = parse_position(*position);

  // Step 2: every page of the change list before anything is applied.
  std::vector<CloudRecordMeta> del_series, del_points, del_other, live_projects, live_points, live_other;
  std::int64_t reached = since;
  while (true) {
    auto page = fetch_changes(client, token, since);
    if (!page) return err(std::move(page.error()));
    for (auto& rec : page->records) {
      since = std::max(since, rec.seq);
      const std::string_view k = rec.key;
      if (rec.deleted) {
        (k.starts_with("series:") ? del_series : k.starts_with("point:") ? del_points : del_other)
            .push_back(std::move(rec));
      } else {
        (k.starts_with("project:") ? live_projects : k.starts_with("point:") ? live_points : live_other)
            .push_back(std::move(rec));
      }
    }
    reached = page->seq;
    if (page->records.empty() || !page->more || since >= reached) break;
  }

  Run run{db, client, token, data_key, progress, {}, {}};
  // The lowest change whose record could not be read: the position stays below it.
  std::optional<std::int64_t> unread;
  auto hold = [&](std::int64_t seq) { unread = unread ? std::min(*unread, seq) : seq; };

  // Step 3: deletions made on other devices.
  {
    std::vector<const CloudRecordMeta*> keys;
    for (auto* group : {&del_series, &del_points, &del_other})
      for (const auto& r : *group) keys.push_back(&r);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string& key = keys[i]->key;
      emit(progress, "suppression", "", std::string(record_kind_label(key)), i, keys.size());
      auto parts = split_record_key(key);
      if (!parts) continue;
      const std::string id(parts->second);
      if (key.starts_with("point:")) {
        (void)store::delete_point_row(db, id);
      } else if (key.starts_with("project:")) {
        (void)store::delete_project_row(db, id);
      } else if (key.starts_with("series:")) {
        auto text = load_synced_hash(db, key);
        std::optional<MonthStamp> stamp;
        if (text && *text) stamp = parse_month_sync_text(**text);
        if (stamp) {
          (void)apply_month(db, stamp->series_id, stamp->month, {});
        } else {
          (void)store::delete_series_row(db, id);
        }
      } else {
        continue;
      }
      (void)delete_synced_hash(db, key);
      run.outcome.deleted += 1;
    }
  }

  // Step 4: records written by other devices.
  std::vector<std::pair<const CloudRecordMeta*, std::string>> deferred;
  {
    std::vector<const CloudRecordMeta*> keys;
    for (auto* group : {&live_projects, &live_points, &live_other})
      for (const auto& r : *group) keys.push_back(&r);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string& key = keys[i]->key;
      emit(progress, "reception", "", std::string(record_kind_label(key)), i, keys.size());
      auto sealed = download_record(client, token, key);
      if (!sealed) {
        hold(keys[i]->seq);
        continue;
      }
      auto plain = open_record(data_key, *sealed);
      sealed.reset();
      if (!plain) continue;
      const std::string h = sha256_hex(*plain);
      bool applied = false;
      if (key.starts_with("project:")) {
        auto doc = parse_synced_project(*plain);
        applied = doc && apply_synced_project(db, *doc).ok();
      } else if (key.starts_with("point:")) {
        auto doc = parse_synced_point(*plain);
        applied = doc && apply_synced_point(db, *doc).ok();
      } else if (key.starts_with("series:")) {
        if (plain->size() >= 4 && std::string_view(*plain).starts_with(kMonthMagic)) {
          if (receive_month_packet(db, key, *plain).ok()) {
            run.outcome.downloaded += 1;
          } else {
            deferred.emplace_back(keys[i], std::move(*plain));
          }
          continue;
        }
        auto doc = parse_synced_series(*plain);
        applied = doc && apply_synced_series(db, *doc).ok();
      }
      if (applied) {
        (void)store_synced_hash(db, key, h);
        run.outcome.downloaded += 1;
      }
    }
  }

  // Step 5: months whose series arrived after them.
  for (auto& [meta, bytes] : deferred) {
    auto done = receive_month_packet(db, meta->key, bytes);
    if (done) {
      run.outcome.downloaded += 1;
    } else {
      std::cerr << "[nvs cloud] " << meta->key << " non appliqué : " << done.error() << "\n";
    }
    bytes.clear();
    bytes.shrink_to_fit();
  }
  deferred.clear();

  // Step 6: inventory and document uploads.
  std::set<std::string> local_keys;
  bool inventory_complete = true;
  std::vector<MonthJob> jobs;
  auto projects = store::load_project_summaries(db);
  if (!projects) inventory_complete = false;
  const std::vector<store::ProjectSummary> project_list = projects ? std::move(*projects) : std::vector<store::ProjectSummary>{};
  std::vector<std::vector<store::Point>> points_of(project_list.size());
  std::uint64_t total_points = 0;
  for (std::size_t i = 0; i < project_list.size(); ++i) {
    auto pts = store::list_project_points(db, project_list[i].id);
    if (!pts) {
      inventory_complete = false;
      continue;
    }
    points_of[i] = std::move(*pts);
    total_points += points_of[i].size();
  }
  std::uint64_t counted = 0;
  for (std::size_t pi = 0; pi < project_list.size(); ++pi) {
    const auto& project = project_list[pi];
    local_keys.insert(project_record_key(project.id));
    std::vector<std::vector<store::LoggerSeries>> series_of(points_of[pi].size());
    std::int64_t measurements = 0;
    for (std::size_t k = 0; k < points_of[pi].size(); ++k) {
      auto list = store::list_point_series(db, points_of[pi][k].id);
      if (!list) {
        inventory_complete = false;
        continue;
      }
      series_of[k] = std::move(*list);
      for (const auto& s : series_of[k]) measurements += s.measurement_count;
    }
    if (is_project_sync_excluded(db, project.id, measurements)) {
      for (std::size_t k = 0; k < points_of[pi].size(); ++k) {
        local_keys.insert(point_record_key(points_of[pi][k].id));
        for (const auto& s : series_of[k]) {
          local_keys.insert(series_record_key(s.id));
          auto months = list_series_months(db, s.id);
          if (!months) {
            inventory_complete = false;
            continue;
          }
          for (const auto& m : *months) local_keys.insert(month_record_key(s.id, m.month));
        }
      }
      run.outcome.details.push_back("Projet « " + project.name + " » non synchronisé (" +
                                    std::to_string(measurements) + " mesures)");
      counted += points_of[pi].size();
      continue;
    }
    if (auto bytes = serialize_synced_project(synced_project_of(project))) {
      const std::string key = project_record_key(project.id);
      const std::string h = sha256_hex(*bytes);
      if (is_changed(db, key, h)) {
        emit(progress, "envoi", project.name, "Projet « " + project.name + " »", counted, total_points);
        run.send(key, *bytes, h);
      }
    }
    for (std::size_t k = 0; k < points_of[pi].size(); ++k) {
      const auto& point = points_of[pi][k];
      counted += 1;
      const std::string station = "Station « " + point.name + " »";
      emit(progress, "verification", project.name, station, counted, total_points);
      const std::string pkey = point_record_key(point.id);
      local_keys.insert(pkey);
      if (auto bytes = serialize_synced_point(synced_point_of(point))) {
        const std::string h = sha256_hex(*bytes);
        if (is_changed(db, pkey, h)) {
          emit(progress, "envoi", project.name, station, counted, total_points);
          run.send(pkey, *bytes, h);
        }
      }
      for (const auto& series : series_of[k]) {
        const std::string skey = series_record_key(series.id);
        local_keys.insert(skey);
        if (auto bytes = serialize_synced_series(synced_series_of(series))) {
          const std::string h = sha256_hex(*bytes);
          if (is_changed(db, skey, h)) {
            emit(progress, "envoi", project.name, "Série « " + point.name + " »", counted, total_points);
            run.send(skey, *bytes, h);
          }
        }
        auto months = list_series_months(db, series.id);
        if (!months) {
          inventory_complete = false;
          continue;
        }
        for (const auto& m : *months) {
          if (m.n <= 0) continue;
          const std::string mkey = month_record_key(series.id, m.month);
          local_keys.insert(mkey);
          auto text = load_synced_hash(db, mkey);
          if (text && *text) {
            auto stamp = parse_month_sync_text(**text);
            if (stamp && stamp->version == m.version) continue;
          }
          jobs.push_back(MonthJob{mkey, series.id, month_job_label(point.name, m.month), m.month, m.version});
        }
      }
    }
  }

  // Step 7: months, on two workers.
  run.outcome.uploaded += run_month_uploads(
      db, client, token, data_key, jobs, progress,
      [&run](const std::string& key, std::uint64_t size) { run.written.stored(key, size); });

  // Step 8: records exchanged earlier that this device no longer holds. An incomplete inventory
  // would delete on the server records that still exist here, so the deletions wait for a run
  // that lists everything.
  if (!inventory_complete) {
    run.outcome.details.push_back("Suppressions sur le serveur reportées : inventaire local incomplet");
  } else if (auto synced = list_synced_keys(db)) {
    for (const auto& key : *synced) {
      if (local_keys.count(key)) continue;
      emit(progress, "suppression", "", std::string(record_kind_label(key)), 0, 0);
      delete_record(client, token, key);
      run.written.deleted(key);
      (void)delete_synced_hash(db, key);
      run.outcome.deleted += 1;
    }
  }

  // Step 9: past this run's own changes, but not past a change another device made meanwhile.
  if (run.outcome.uploaded + run.outcome.deleted > 0) {
    if (auto page = fetch_changes_buffered(client, token, reached)) {
      bool foreign = false;
      for (const auto& rec : page->records) {
        if (!run.written.is_own(rec)) {
          foreign = true;
          break;
        }
        reached = std::max(reached, rec.seq);
      }
      if (!foreign && !page->more) reached = std::max(reached, page->seq);
    }
  }
  if (unread && *unread - 1 < reached) reached = *unread - 1;

  // Step 10.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (auto w = store::set_app_setting(db, "cloud_last_sync_at", std::to_string(now)); !w)
    return err(CloudError::of_app_error(store::app_error_of(w.error())));
  if (auto w = store::set_app_setting(db, "cloud_last_sync_seq", std::to_string(reached)); !w)
    return err(CloudError::of_app_error(store::app_error_of(w.error())));
  run.outcome.details.push_back(std::to_string(run.outcome.uploaded) + " élément(s) envoyé(s)");
  run.outcome.details.push_back(std::to_string(run.outcome.downloaded) + " élément(s) reçu(s)");
  return std::move(run.outcome);
}

}  // namespace nvs::cloud
