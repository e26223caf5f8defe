// A first synchronisation of one project of 20 points × 100,000 measurements (10 minutes apart)
// against the fake cloud server on loopback: wall time and peak memory of the run, with the time
// that Argon2id (the login), sealing and SQLite (building the month packets) take alone.
// Its floor, measured in the same run against the same server: a minimal program that seals the
// same month packets (gzip at the fastest level, AES-256-GCM) and sends them one after the other
// on one libcurl handle. Goal: the run takes at most 2 x the floor.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "cloud/account.h"
#include "cloud/month_packet.h"
#include "cloud/sealed.h"
#include "cloud/sync.h"
#include "platform/protector.h"
#include "store/schema.h"
#include "store/series_writes.h"
#include "store/settings.h"
#include "support/sandbox.h"
#include "bench_util.h"

namespace {

using namespace nvs::bench;

constexpr int kPoints = 20;
constexpr int kRows = 100'000;
constexpr std::int64_t kStart = 1'577'836'800;  // 2020-01-01T00:00:00Z

// The one fake server as its own process, so that the records it keeps are not counted here.
struct FakeServerProcess {
  pid_t pid = -1;
  std::string url;
  explicit FakeServerProcess(const std::string& exe) {
    int fds[2];
    check(pipe(fds) == 0, "pipe");
    pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    char line[256] = {0};
    check(in && std::fgets(line, sizeof line, in), "fake server did not start: " + exe);
    std::string text(line);
    const std::string tag = "NVS_FAKE_SERVER ";
    check(text.rfind(tag, 0) == 0, "fake server line: " + text);
    url = text.substr(tag.size());
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  }
  ~FakeServerProcess() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The floor's sealing: gzip at the fastest level, then AES-256-GCM under a random nonce, as the
// record format lays them out (magic, nonce, ciphertext, tag).
std::string plain_seal(const std::string& key, const std::string& packet) {
  z_stream zs{};
  check(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
  std::string plain(1 + deflateBound(&zs, static_cast<uLong>(packet.size())), '\x01');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packet.data()));
  zs.avail_in = static_cast<uInt>(packet.size());
  zs.next_out = reinterpret_cast<Bytef*>(plain.data() + 1);
  zs.avail_out = static_cast<uInt>(plain.size() - 1);
  check(deflate(&zs, Z_FINISH) == Z_STREAM_END, "deflate");
  plain.resize(1 + zs.total_out);
  deflateEnd(&zs);

  std::string out(4 + 12 + plain.size() + 16, '\0');
  std::memcpy(out.data(), "NVC1", 4);
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + 4);
  check(RAND_bytes(nonce, 12) == 1, "nonce");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  check(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
            EVP_EncryptUpdate(ctx, nonce + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, nonce + 12 + len, &tail) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, nonce + 12 + plain.size()) == 1,
        "AES-GCM");
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The floor: every packet sealed and sent in turn on one handle. Answers the seconds taken.
double plain_seal_and_send(const std::string& base, const std::string& token, const std::string& key,
                           const std::vector<std::pair<std::string, std::string>>& packets) {
  CURL* h = curl_easy_init();
  check(h != nullptr, "curl");
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  const auto start = Clock::now();
  for (const auto& [record, packet] : packets) {
    const std::string sealed = plain_seal(key, packet);
    const std::string url = base + "/cloud/records/" + record;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, sealed.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sealed.size()));
    check(curl_easy_perform(h) == CURLE_OK, "PUT");
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    check(status == 200, "PUT answered " + std::to_string(status));
  }
  const double s = seconds_since(start);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nvs;
  const std::string fake_exe = bench::build_program(argc, argv, "tests/nvs_fake_server");
  nvs::testing::ScratchDir dir{"nvs-bench-cloud"};
  auto conn = store::open_database_file(dir.path() / "nivaloe.db");
  check(conn.ok(), "open");
  check(store::migrate_schema(*conn).ok(), "migrate");
  store::Db db(std::move(*conn));
  platform::SecretProtector protector{dir.path() / "config" / "cle-locale"};

  check(store::upsert_project(db, "p1", "Banc", 1700000000, 1700000000).ok(), "project");
  std::vector<std::string> series_ids;
  for (int p = 0; p < kPoints; ++p) {
    store::Point pt;
    pt.id = "pt" + std::to_string(p);
    pt.project_id = "p1";
    pt.name = "Station " + std::to_string(p);
    pt.latitude = 45 + p * 0.01;
    pt.longitude = 5.5;
    pt.created_at = UtcInstant{1700000000, 0};
    check(store::upsert_point(db, pt).ok(), "point");
    store::LoggerSeries s;
    s.id = "s" + std::to_string(p);
    s.point_id = pt.id;
    s.source_type = store::SourceType::Manual;
    s.imported_at = UtcInstant{1700000000, 0};
    std::vector<store::Measurement> rows(kRows);
    for (int i = 0; i < kRows; ++i) {
      rows[i].series_id = s.id;
      rows[i].timestamp_utc = UtcInstant{kStart + i * 600LL, 0};
      rows[i].raw_timestamp = rows[i].timestamp_utc;
      rows[i].temperature_celsius = ((i * 7 + p) % 300 - 100) / 10.0;
      rows[i].humidity_percent = 50 + (i % 40);
    }
    check(store::insert_series_with_measurements(db, s, rows).ok(), "series");
    series_ids.push_back(s.id);
  }

  FakeServerProcess server(fake_exe);
  const std::string base = server.url + "/nvs/api/v1";
  auto t0 = Clock::now();
  check(cloud::register_account(db, protector, base, "banc", "motdepasse", "invitation-test").ok(),
        "register");
  const double argon = seconds_since(t0);

  // The largest month packet, and the time SQLite and sealing take alone over every month.
  auto key = cloud::decode_data_key(protector, **store::get_app_setting(db, "cloud_data_key"));
  check(key.ok(), "data key");
  std::size_t largest = 0;
  double sqlite = 0, sealing = 0;
  std::size_t months = 0;
  std::vector<std::pair<std::string, std::string>> packets;  // record key, month packet
  for (const auto& id : series_ids) {
    auto list = cloud::list_series_months(db, id);
    check(list.ok(), "months");
    for (const auto& m : *list) {
      auto t = Clock::now();
      auto packet = cloud::build_month_packet(db, id, m.month);
      sqlite += seconds_since(t);
      check(packet.has_value(), "packet");
      largest = std::max(largest, packet->size());
      t = Clock::now();
      check(cloud::seal_record(*key, *packet).ok(), "seal");
      sealing += seconds_since(t);
      ++months;
      packets.emplace_back(cloud::month_record_key(id, m.month), std::move(*packet));
    }
  }

  const double load_before = load_average();
  const long before_kib = start_peak();
  t0 = Clock::now();
  auto out = cloud::run_cloud_sync(db, protector, base, {});
  const double run = seconds_since(t0);
  check(out.ok(), "sync");
  const double peak_mib = static_cast<double>(peak_above(before_kib)) / 1024.0;
  const double limit_mib = 2.0 * static_cast<double>(largest) / 1048576.0 + 64;

  // The floor, after the run so that the run finds none of its records on the server.
  auto token = cloud::read_cloud_token(db, protector);
  check(token.ok() && token->has_value(), "token");
  const double floor = plain_seal_and_send(base, **token, *key, packets);
  const double ratio = run / floor;

  std::cout << "first sync: " << kPoints << " points x " << kRows << " measurements, " << months << " months, "
            << out->uploaded << " records uploaded\n"
            << "  run: " << run << " s | floor (seal and send the " << packets.size()
            << " month packets, one handle): " << floor << " s | ratio " << ratio << " (goal <= 2: "
            << (ratio <= 2 ? "met" : "NOT MET") << ") | load " << load_before << " -> " << load_average() << "\n"
            << "  Argon2id (register, outside the run): " << argon << " s\n"
            << "  SQLite (building every month packet alone): " << sqlite << " s (" << 100 * sqlite / run
            << " % of the run)\n"
            << "  sealing (every month packet alone): " << sealing << " s (" << 100 * sealing / run
            << " % of the run)\n"
            << "  peak memory above the start of the run: " << peak_mib << " MiB; largest month packet "
            << largest / 1024 << " KiB; limit 2 x packet + 64 MiB = " << limit_mib << " MiB\n";
  return peak_mib < limit_mib ? 0 : 2;
}
