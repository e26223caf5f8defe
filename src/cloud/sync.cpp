#include "cloud/sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <iterator>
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

std::string corrections_replaced_text(std::size_t count) {
  if (count == 1) return "1 correction remplacée par celle d'un autre appareil";
  return std::to_string(count) + " corrections remplacées par celles d'un autre appareil";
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

CloudError setting_error(const store::DbError& e) { return CloudError::of_app_error(store::app_error_of(e)); }

// The session of one run: its client, token, data key (wiped when the run ends) and starting position.
struct Session {
  CloudClient client;
  std::string token;
  std::string data_key;
  std::int64_t since = 0;

  Session() = default;
  Session(Session&&) = default;
  Session& operator=(Session&&) = delete;
  ~Session() { crypto::wipe(data_key); }
};

// The change list as read, in the order the run handles it.
struct ChangeList {
  std::vector<CloudRecordMeta> deleted;  // series and months, then points, then the rest
  std::vector<CloudRecordMeta> live;     // projects, then points, then the rest
  std::int64_t reached = 0;              // every change up to this number has been listed
  bool cut = false;                      // the page bound stopped the reading
  std::size_t pages = 0;
};

struct Inventory {
  std::set<std::string> local_keys;
  bool complete = true;
  std::vector<MonthJob> jobs;
};

struct Run {
  store::Db& db;
  const Session& session;
  const ProgressEmitter& progress;
  SyncOutcome outcome;
  WrittenKeys written;
  // Changes whose record could not be received this run: (seq, key).
  std::vector<std::pair<std::int64_t, std::string>> failed;
  // Hand corrections of this device given up for another device's change of the same reading.
  std::size_t corrections_replaced = 0;

  void fail(const CloudRecordMeta& change) { failed.emplace_back(change.seq, change.key); }

  // Applies a received month packet and counts it.
  Result<void, std::string> receive_month(const std::string& key, std::string_view bytes) {
    auto done = receive_month_packet(db, key, bytes);
    if (!done) return err(std::move(done.error()));
    outcome.downloaded += 1;
    corrections_replaced += done->replaced;
    return {};
  }

  // Sends a document; stores its content hash when the server took it.
  void send(const std::string& key, const std::string& bytes, const std::string& hash) {
    auto size = put_sealed_record(session.client, session.token, key, session.data_key, bytes);
    if (!size) return;
    written.stored(key, *size);
    (void)store_synced_hash(db, key, hash);
    outcome.uploaded += 1;
  }
};

// Step 1.
Result<Session, CloudError> check_preconditions(store::Db& db, const platform::SecretProtector& protector,
                                                const std::string& base) {
  auto setting = [&](const char* key) -> Result<std::optional<std::string>, CloudError> {
    auto v = store::get_app_setting(db, key);
    if (!v) return err(setting_error(v.error()));
    return std::move(*v);
  };
  Session session;
  auto account = setting("cloud_account");
  if (!account) return err(std::move(account.error()));
  if (!*account) return err(CloudError::message("Aucun compte Cloud configuré. Connectez-vous d'abord."));
  auto token_read = read_cloud_token(db, protector);
  if (!token_read) return err(std::move(token_read.error()));
  if (!*token_read) return err(CloudError::message("Session Cloud expirée ou absente. Reconnectez-vous."));
  session.token = std::move(**token_read);
  auto stored_key = setting("cloud_data_key");
  if (!stored_key) return err(std::move(stored_key.error()));
  if (!*stored_key) return err(CloudError::message("Clé de chiffrement absente. Reconnectez-vous."));
  auto decoded = decode_data_key(protector, **stored_key);
  if (!decoded) return err(std::move(decoded.error()));
  session.data_key = std::move(*decoded);
  if (session.data_key.size() != 32) return err(CloudError::message("Clé locale invalide."));
  auto client_made = cloud_http_client(base);
  if (!client_made) return err(std::move(client_made.error()));
  session.client = std::move(*client_made);
  auto position = setting("cloud_last_sync_seq");
  if (!position) return err(std::move(position.error()));
  session.since = parse_position(*position);
  return session;
}

// Step 2: every page of the change list before anything is applied, at most kMaxChangePages pages
// and about kMaxChangeRecords changes.
Result<ChangeList, CloudError> read_change_list(const Session& session) {
  std::vector<CloudRecordMeta> del_series, del_points, del_other, live_projects, live_points, live_other;
  ChangeList list;
  std::int64_t since = session.since;
  std::size_t count = 0;
  while (true) {
    const std::int64_t asked = since;
    auto page = fetch_changes(session.client, session.token, since);
    if (!page) return err(std::move(page.error()));
    list.pages += 1;
    count += page->records.size();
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
    // A page that announces more covers only the changes it lists.
    list.reached = page->more ? since : std::max(since, page->seq);
    // The next page is asked while this one moved the position on.
    if (page->records.empty() || !page->more || since <= asked) break;
    if (list.pages >= kMaxChangePages || count >= kMaxChangeRecords) {
      list.cut = true;
      break;
    }
  }
  for (auto* group : {&del_series, &del_points, &del_other})
    std::move(group->begin(), group->end(), std::back_inserter(list.deleted));
  for (auto* group : {&live_projects, &live_points, &live_other})
    std::move(group->begin(), group->end(), std::back_inserter(list.live));
  return list;
}

// Step 3: deletions made on other devices. Only what this device exchanged is deleted here.
void apply_server_deletions(Run& run, const std::vector<CloudRecordMeta>& deleted) {
  for (std::size_t i = 0; i < deleted.size(); ++i) {
    const std::string& key = deleted[i].key;
    emit(run.progress, "suppression", "", std::string(record_kind_label(key)), i, deleted.size());
    if (!is_valid_record_key(key)) continue;
    auto text = load_synced_hash(run.db, key);
    if (!text) {
      run.fail(deleted[i]);
      continue;
    }
    if (!*text) continue;  // never exchanged here, or this device's own deletion
    const std::string id(split_record_key(key)->second);
    if (key.starts_with("point:")) {
      (void)store::delete_point_row(run.db, id);
    } else if (key.starts_with("project:")) {
      (void)store::delete_project_row(run.db, id);
    } else if (auto stamp = parse_month_sync_text(**text)) {
      (void)apply_month(run.db, stamp->series_id, stamp->month, {});
    } else {
      (void)store::delete_series_row(run.db, id);
    }
    (void)delete_synced_hash(run.db, key);
    run.outcome.deleted += 1;
  }
}

// The received plaintext is what this device last exchanged under the key.
bool is_last_exchanged(store::Db& db, const std::string& key, const std::string& hash, bool month) {
  auto stored = month ? load_synced_packet_hash(db, key) : load_synced_hash(db, key);
  return stored && *stored && **stored == hash;
}

// Steps 4 and 5: records written on other devices, then the months that came before their series.
void receive_records(Run& run, const std::vector<CloudRecordMeta>& live) {
  std::vector<std::pair<const CloudRecordMeta*, std::string>> deferred;
  for (std::size_t i = 0; i < live.size(); ++i) {
    const std::string& key = live[i].key;
    emit(run.progress, "reception", "", std::string(record_kind_label(key)), i, live.size());
    if (!is_valid_record_key(key)) continue;  // a kind this run does not know
    auto sealed = download_record(run.session.client, run.session.token, key);
    if (!sealed) {
      run.fail(live[i]);
      continue;
    }
    auto plain = open_record(run.session.data_key, *sealed);
    sealed.reset();
    if (!plain) {
      run.fail(live[i]);
      continue;
    }
    const std::string h = sha256_hex(*plain);
    const bool month = key.starts_with("series:") && std::string_view(*plain).starts_with(kMonthMagic);
    if (is_last_exchanged(run.db, key, h, month)) continue;  // this device's own upload, or already applied
    if (month) {
      if (!run.receive_month(key, *plain)) deferred.emplace_back(&live[i], std::move(*plain));
      continue;
    }
    bool applied = false;
    if (key.starts_with("project:")) {
      auto doc = parse_synced_project(*plain);
      applied = doc && apply_synced_project(run.db, *doc).ok();
    } else if (key.starts_with("point:")) {
      auto doc = parse_synced_point(*plain);
      applied = doc && apply_synced_point(run.db, *doc).ok();
    } else {
      auto doc = parse_synced_series(*plain);
      applied = doc && apply_synced_series(run.db, *doc).ok();
    }
    if (!applied) {
      run.fail(live[i]);
      continue;
    }
    (void)store_synced_hash(run.db, key, h);
    run.outcome.downloaded += 1;
  }
  for (auto& [meta, bytes] : deferred) {
    auto done = run.receive_month(meta->key, bytes);
    if (!done) {
      std::cerr << "[nvs cloud] " << meta->key << " non appliqué : " << done.error() << "\n";
      run.fail(*meta);
    }
    bytes.clear();
    bytes.shrink_to_fit();
  }
}

// Step 6: the local key set, the documents uploaded where they changed, and the month jobs.
Inventory take_inventory_and_upload(Run& run) {
  store::Db& db = run.db;
  Inventory inv;
  auto projects = store::load_project_summaries(db);
  if (!projects) inv.complete = false;
  const std::vector<store::ProjectSummary> project_list =
      projects ? std::move(*projects) : std::vector<store::ProjectSummary>{};
  std::vector<std::vector<store::Point>> points_of(project_list.size());
  std::uint64_t total_points = 0;
  for (std::size_t i = 0; i < project_list.size(); ++i) {
    auto pts = store::list_project_points(db, project_list[i].id);
    if (!pts) {
      inv.complete = false;
      continue;
    }
    points_of[i] = std::move(*pts);
    total_points += points_of[i].size();
  }
  std::uint64_t counted = 0;
  for (std::size_t pi = 0; pi < project_list.size(); ++pi) {
    const auto& project = project_list[pi];
    inv.local_keys.insert(project_record_key(project.id));
    std::vector<std::vector<store::LoggerSeries>> series_of(points_of[pi].size());
    std::int64_t measurements = 0;
    for (std::size_t k = 0; k < points_of[pi].size(); ++k) {
      auto list = store::list_point_series(db, points_of[pi][k].id);
      if (!list) {
        inv.complete = false;
        continue;
      }
      series_of[k] = std::move(*list);
      for (const auto& s : series_of[k]) measurements += s.measurement_count;
    }
    if (is_project_sync_excluded(db, project.id, measurements)) {
      for (std::size_t k = 0; k < points_of[pi].size(); ++k) {
        inv.local_keys.insert(point_record_key(points_of[pi][k].id));
        for (const auto& s : series_of[k]) {
          inv.local_keys.insert(series_record_key(s.id));
          auto months = list_series_months(db, s.id);
          if (!months) {
            inv.complete = false;
            continue;
          }
          for (const auto& m : *months) inv.local_keys.insert(month_record_key(s.id, m.month));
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
        emit(run.progress, "envoi", project.name, "Projet « " + project.name + " »", counted, total_points);
        run.send(key, *bytes, h);
      }
    }
    for (std::size_t k = 0; k < points_of[pi].size(); ++k) {
      const auto& point = points_of[pi][k];
      counted += 1;
      const std::string station = "Station « " + point.name + " »";
      emit(run.progress, "verification", project.name, station, counted, total_points);
      const std::string pkey = point_record_key(point.id);
      inv.local_keys.insert(pkey);
      if (auto bytes = serialize_synced_point(synced_point_of(point))) {
        const std::string h = sha256_hex(*bytes);
        if (is_changed(db, pkey, h)) {
          emit(run.progress, "envoi", project.name, station, counted, total_points);
          run.send(pkey, *bytes, h);
        }
      }
      for (const auto& series : series_of[k]) {
        const std::string skey = series_record_key(series.id);
        inv.local_keys.insert(skey);
        if (auto bytes = serialize_synced_series(synced_series_of(series))) {
          const std::string h = sha256_hex(*bytes);
          if (is_changed(db, skey, h)) {
            emit(run.progress, "envoi", project.name, "Série « " + point.name + " »", counted, total_points);
            run.send(skey, *bytes, h);
          }
        }
        auto months = list_series_months(db, series.id);
        if (!months) {
          inv.complete = false;
          continue;
        }
        for (const auto& m : *months) {
          if (m.n <= 0) continue;
          const std::string mkey = month_record_key(series.id, m.month);
          inv.local_keys.insert(mkey);
          auto text = load_synced_hash(db, mkey);
          if (text && *text) {
            auto stamp = parse_month_sync_text(**text);
            if (stamp && stamp->version == m.version) continue;
          }
          inv.jobs.push_back(MonthJob{mkey, series.id, month_job_label(point.name, m.month), m.month, m.version});
        }
      }
    }
  }
  return inv;
}

// Step 7: months, on two workers.
void upload_months(Run& run, const std::vector<MonthJob>& jobs) {
  run.outcome.uploaded += run_month_uploads(
      run.db, run.session.client, run.session.token, run.session.data_key, jobs, run.progress,
      [&run](const std::string& key, std::uint64_t size) { run.written.stored(key, size); });
}

// Step 8: records exchanged earlier that this device no longer holds. An incomplete inventory
// would delete on the server records that still exist here, so the deletions wait for a run
// that lists everything.
void delete_on_server(Run& run, const Inventory& inv) {
  if (!inv.complete) {
    run.outcome.details.push_back("Suppressions sur le serveur reportées : inventaire local incomplet");
    return;
  }
  auto synced = list_synced_keys(run.db);
  if (!synced) return;
  for (const auto& key : *synced) {
    if (inv.local_keys.count(key)) continue;
    emit(run.progress, "suppression", "", std::string(record_kind_label(key)), 0, 0);
    delete_record(run.session.client, run.session.token, key);
    run.written.deleted(key);
    (void)delete_synced_hash(run.db, key);
    run.outcome.deleted += 1;
  }
}

// Step 9: past this run's own writes, as long as the server lists them right after `position`
// with no change number missing (a foreign write shows as a foreign key or as a gap).
std::int64_t pass_own_changes(Run& run, std::int64_t position) {
  if (run.outcome.uploaded + run.outcome.deleted == 0) return position;
  for (std::size_t pages = 0; pages < kMaxChangePages; ++pages) {
    auto page = fetch_changes_buffered(run.session.client, run.session.token, position);
    if (!page) return position;
    std::sort(page->records.begin(), page->records.end(),
              [](const CloudRecordMeta& a, const CloudRecordMeta& b) { return a.seq < b.seq; });
    for (const auto& rec : page->records) {
      if (position == INT64_MAX || rec.seq != position + 1 || !run.written.is_own(rec)) return position;
      position = rec.seq;
    }
    if (page->records.empty() || !page->more) break;
  }
  return position;
}

// The position when records failed: just below the lowest failed change, until that change has
// failed kRecordTries runs in a row; it is then passed with a line, and the next failure holds.
std::int64_t hold_for_failures(Run& run, std::int64_t reached) {
  auto& failed = run.failed;
  std::sort(failed.begin(), failed.end());
  auto previous = store::get_app_setting(run.db, kRetrySetting);
  std::int64_t held = INT64_MIN;
  int tries = 0;
  if (previous && *previous) {
    const auto bar = (*previous)->find('|');
    if (bar != std::string::npos) {
      held = parse_position((*previous)->substr(0, bar));
      tries = static_cast<int>(parse_position((*previous)->substr(bar + 1)));
    }
  }
  for (std::size_t i = 0; i < failed.size(); ++i) {
    const std::int64_t hold = std::min(reached, failed[i].first - 1);
    const int now = hold == held ? tries + 1 : 1;
    if (now < kRecordTries) {
      (void)store::set_app_setting(run.db, kRetrySetting, std::to_string(hold) + "|" + std::to_string(now));
      return hold;
    }
    std::cerr << "[nvs cloud] " << failed[i].second << " non reçu après " << now << " essais : ignoré\n";
    held = INT64_MIN;  // the next failure starts its own count
  }
  (void)store::delete_app_setting(run.db, kRetrySetting);
  return reached;
}

// Step 10.
Result<void, CloudError> save_run(Run& run, std::int64_t position) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (auto w = store::set_app_setting(run.db, "cloud_last_sync_at", std::to_string(now)); !w)
    return err(setting_error(w.error()));
  if (auto w = store::set_app_setting(run.db, "cloud_last_sync_seq", std::to_string(position)); !w)
    return err(setting_error(w.error()));
  return {};
}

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
      std::vector<CorrectionMark> marks;
      if (auto packet = build_month_packet(source, job.series_id, job.month, &marks)) {
        const std::string packet_hash = sha256_hex(*packet);
        auto size = put_sealed_record(client, token, job.key, data_key, *packet);
        packet->clear();
        packet->shrink_to_fit();
        if (size) {
          if (stored) stored(job.key, *size);
          (void)store_synced_month(db, job.key, month_sync_text(job.version, job.series_id, job.month),
                                   packet_hash, corrections_text(std::move(marks)));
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

// Position rule. The saved position is a change number up to which every change of the list is
// settled: applied, found equal to what this device last exchanged (its own echo), of a kind this
// run does not know, or given up after kRecordTries runs with a line on stderr. A change whose
// record cannot be received or applied keeps the position just below it. Past the list, the run's
// own writes are passed only while the server numbers them one after the other with nothing else
// between; another device's change is never passed unread, and reading an own echo again is harmless.
Result<SyncOutcome, CloudError> run_cloud_sync(store::Db& db, const platform::SecretProtector& protector,
                                               const std::string& base, const ProgressEmitter& progress) {
  // One run at a time in the process: a second one waits, then reads what the first left.
  static std::mutex one_run;
  std::lock_guard run_lock(one_run);

  auto session = check_preconditions(db, protector, base);
  if (!session) return err(std::move(session.error()));
  auto list = read_change_list(*session);
  if (!list) return err(std::move(list.error()));

  Run run{db, *session, progress, {}, {}, {}};
  apply_server_deletions(run, list->deleted);
  receive_records(run, list->live);

  if (list->cut) {
    // Uploads wait until the whole list has been applied.
    const std::int64_t position = run.failed.empty() ? list->reached : hold_for_failures(run, list->reached);
    if (auto saved = save_run(run, position); !saved) return err(std::move(saved.error()));
    return err(CloudError::message(
        "Le serveur Cloud annonce encore des changements après " + std::to_string(list->pages) +
        " pages : ceux lus ont été appliqués. Relancez la synchronisation pour recevoir la suite et envoyer vos "
        "modifications."));
  }

  const Inventory inventory = take_inventory_and_upload(run);
  upload_months(run, inventory.jobs);
  delete_on_server(run, inventory);

  std::int64_t position = list->reached;
  if (!run.failed.empty()) {
    position = hold_for_failures(run, position);
  } else {
    (void)store::delete_app_setting(db, kRetrySetting);
    position = pass_own_changes(run, position);
  }
  if (auto saved = save_run(run, position); !saved) return err(std::move(saved.error()));
  if (run.corrections_replaced > 0)
    run.outcome.details.push_back(corrections_replaced_text(run.corrections_replaced));
  run.outcome.details.push_back(std::to_string(run.outcome.uploaded) + " élément(s) envoyé(s)");
  run.outcome.details.push_back(std::to_string(run.outcome.downloaded) + " élément(s) reçu(s)");
  return std::move(run.outcome);
}

}  // namespace nvs::cloud
