// A synthetic ROMMA archive of 480,000 lines (nine years at 10 minutes) through `import_romma` on the
// dispatcher, against the store's own bulk insert of the same rows, measured in the same run.

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "app/dispatcher.h"
#include "app/task_runtime.h"
#include "core/helpers.h"
#include "store/schema.h"
#include "store/series_writes.h"
#include "bench_util.h"

namespace {

using namespace nvs::bench;
namespace fs = std::filesystem;

// At one line per 600 seconds, 480,000 lines cover about 3,333 days. The reply check in main
// spells this count out as a literal, so the two must change together.
constexpr std::size_t kLines = 480'000;
constexpr std::int64_t kStart = 1'420'070'400;  // 2015-01-01T00:00:00Z

// Runs from -4.0 to 10.3 in steps of 0.1 and repeats every 144 rows, one day at 10 minutes. The
// cast to a signed long comes before the subtraction: row 0 must give -40, not wrap round as an
// unsigned value would.
double temperature_at(std::size_t i) { return static_cast<double>(static_cast<long>(i % 144) - 40) / 10.0; }

// Only the timestamp and temperature vary from row to row; the date and hour columns repeat the
// same text throughout. The constant readings must agree with those set in same_rows, or the two
// timings would no longer cover the same data.
std::string archive_text() {
  std::string text = "Date,heure,timestamp,Temp,Hum,Pression,Pluie,Vmoy,VmoyDir,Rafale,RadSolaire,RadSolaireMax\n"
                     ",,s,°C,%,hPa,mm,km/h,,km/h,W/m2,W/m2\n";
  // A line takes at most 68 bytes (17 + 10 + 1 + 4 + 36), so this reservation avoids regrowth and
  // the 128-byte buffer below has room to spare.
  text.reserve(kLines * 80);
  for (std::size_t i = 0; i < kLines; ++i) {
    char buf[128];
    char* p = buf;
    const std::string day = "01/01/2015,00:00,";
    for (char c : day) *p++ = c;
    p = std::to_chars(p, buf + sizeof buf, kStart + static_cast<std::int64_t>(i) * 600).ptr;
    *p++ = ',';
    p = std::to_chars(p, buf + sizeof buf, temperature_at(i), std::chars_format::fixed, 1).ptr;
    const std::string rest = ",85,1013.2,0.0,7.2,NNE,15.1,120,180\n";
    for (char c : rest) *p++ = c;
    text.append(buf, p);
  }
  return text;
}

// Builds the rows in memory, with the wind direction as 22.5 degrees where the text has NNE.
std::vector<nvs::store::Measurement> same_rows() {
  std::vector<nvs::store::Measurement> rows(kLines);
  for (std::size_t i = 0; i < kLines; ++i) {
    auto& m = rows[i];
    m.timestamp_utc = nvs::UtcInstant{kStart + static_cast<std::int64_t>(i) * 600, 0};
    m.raw_timestamp = m.timestamp_utc;
    m.temperature_celsius = temperature_at(i);
    m.humidity_percent = 85;
    m.pressure_hpa = 1013.2;
    m.rain_mm = 0;
    m.wind_avg_kmh = 7.2;
    m.wind_direction_degrees = 22.5;
    m.wind_gust_kmh = 15.1;
    m.solar_radiation = 120;
  }
  return rows;
}

// Wipes the directory first, so each measurement starts with an empty store. The point 'pt'
// inserted here is the one both the floor series and the command's payload refer to.
std::shared_ptr<nvs::AppState> fresh_state(const fs::path& dir) {
  fs::remove_all(dir);
  auto conn = nvs::store::open_store(dir, "nivaloe.sqlite3");
  check(conn.ok(), "open");
  auto state = std::make_shared<nvs::AppState>(std::move(*conn));
  auto g = state->db.lock();
  check(g->exec("INSERT INTO projects (id, name, created_at, last_opened_at) VALUES ('p', 'Banc', 1, 1);"
                "INSERT INTO points (id, project_id, name, latitude, longitude, category, created_at) "
                "VALUES ('pt', 'p', 'Col', 45, 5, 'Col', 1);")
            .ok(),
        "fixture");
  return state;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / "nvs-bench-romma";
  const std::string text = archive_text();
  const double text_mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  std::cout << "archive: " << kLines << " lines, " << text_mib << " MiB\n";

  // The floor: the store's own bulk insert of the same rows, held in memory beforehand.
  double floor_s = 0;
  {
    auto state = fresh_state(root / "floor");
    const auto rows = same_rows();
    nvs::store::LoggerSeries series;
    series.id = nvs::new_uuid_v4();
    series.point_id = "pt";
    series.source_type = nvs::store::SourceType::RommaImport;
    series.raw_timestamp_was_utc = true;
    nvs::store::InsertOptions quiet;
    quiet.progress = [](std::string_view) {};
    // The clock starts once the rows and series are built, so the floor holds the insert alone.
    const auto start = Clock::now();
    auto n = nvs::store::insert_series_with_measurements(state->db, series, rows, quiet);
    floor_s = seconds_since(start);
    check(n.ok() && *n == kLines, "floor insert");
  }

  // The command as the page sends it: JSON arguments through the dispatcher.
  double command_s = 0;
  double extra_mib = 0;
  {
    auto state = fresh_state(root / "command");
    nvs::TaskRuntime runtime{4, 16};
    nvs::CommandContext ctx{state, std::make_shared<nvs::ExtensionHost>(), std::make_shared<nvs::NullEventSink>(),
                            &runtime, nullptr};
    nvs::Dispatcher dispatcher(ctx);
    nvs::Json payload = nvs::Json::object();
    payload["point_id"] = "pt";
    payload["content"] = text;
    payload["file_name"] = "archives_1.csv";
    payload["role"] = "Primary";
    std::string args = nvs::Json{{"payload", std::move(payload)}}.dump();
    // Read after the arguments are serialised, so that memory already held by them and by the
    // archive text is left out of the increase.
    const long rss_before = status_kib("VmRSS:");
    reset_peak();
    // The reply arrives through a callback; waiting on the future keeps the promise, captured by
    // reference, alive until then and ends the timing at the answer.
    std::promise<nvs::Reply> answered;
    auto future = answered.get_future();
    const auto start = Clock::now();
    dispatcher.invoke("import_romma", args, [&](nvs::Reply r) { answered.set_value(std::move(r)); });
    nvs::Reply reply = future.get();
    command_s = seconds_since(start);
    extra_mib = static_cast<double>(status_kib("VmHWM:") - rss_before) / 1024.0;
    // Any reply other than a JsonAnswer yields null here and fails the check.
    const auto* json = std::get_if<nvs::JsonAnswer>(&reply);
    check(json && json->text.find("\"imported_count\":480000") != std::string::npos, "import_romma");
  }
  fs::remove_all(root);

  std::cout << "store bulk insert (floor): " << floor_s << " s\n";
  std::cout << "import_romma via dispatcher: " << command_s << " s  ratio " << command_s / floor_s
            << " (goal <= 1.5)\n";
  // The divisor is the size of the raw archive text, not of the escaped JSON arguments.
  std::cout << "import_romma peak memory above the arguments: " << extra_mib << " MiB = " << extra_mib / text_mib
            << " x the file (goal < 3)\n";
  return 0;
}
