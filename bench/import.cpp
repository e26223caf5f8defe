// Import of a logger text export through the dispatcher, as the page sends it (arguments as JSON
// text, reply as JSON text), at 100 k, 1 M and 4 M rows, against its floor: a minimal program with
// SQLite's defaults that reads the same text line by line and inserts the same rows into the same
// schema without triggers, one prepared statement, one transaction, on a fresh file.
// Goals at 1 M rows: time at most 1.3 x the floor, peak memory at most 3 x the file's text.
// Each side runs in a child process of its own so that its peak memory is read alone.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <tuple>
#include <variant>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "core/time_format.h"
#include "store/db.h"
#include "store/queries.h"
#include "store/schema.h"
#include "bench_util.h"
#include "elitech_sample.h"
#include "elitech_floor.h"

namespace {

using namespace nvs::bench;
namespace fs = std::filesystem;

// The page's JSON text of the call: the content escaped as a JSON string.
std::string call_json(const std::string& text) {
  std::string out = R"({"payload":{"point_id":"pt","role":"Primary","file_name":"banc.txt","content":")";
  out.reserve(text.size() + text.size() / 8 + 128);
  for (char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' || c == '\\')
      (out += '\\') += c;
    else
      out += c;
  }
  out += "\"}}";
  return out;
}

// Runs `body` in a child process; `body` builds its input, then calls start_peak() and answers
// (seconds, rows, that start). Answers (seconds, peak KiB above that start, rows).
template <class F>
std::tuple<double, long, std::size_t> side_in_child(F body) {
  const std::string out = in_child([&] {
    const auto [s, rows, base] = body();
    return std::to_string(s) + " " + std::to_string(peak_above(base)) + " " + std::to_string(rows) + "\n";
  });
  double s = 0;
  long peak = 0;
  std::size_t rows = 0;
  std::sscanf(out.c_str(), "%lf %ld %zu", &s, &peak, &rows);
  return {s, peak, rows};
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("nvs-bench-import-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("import_elitech through the dispatcher against a plain reader and insert (no trigger)\n");
  for (const std::size_t rows : {std::size_t{100'000}, std::size_t{1'000'000}, std::size_t{4'000'000}}) {
    auto floor = side_in_child([&] {
      const std::string text = elitech_export_text(rows);
      floor_db(dir / "floor.db");
      const long base = start_peak();
      const auto start = Clock::now();
      const std::size_t done = plain_import(dir / "floor.db", text);
      return std::tuple<double, std::size_t, long>{seconds_since(start), done, base};
    });
    auto ours = side_in_child([&] {
      std::string args;
      {
        const std::string text = elitech_export_text(rows);
        args = call_json(text);
      }
      store_db(dir / "ours.db");
      auto conn = nvs::store::open_store(dir, "ours.db");
      check(conn.ok(), "open");
      auto state = std::make_shared<nvs::AppState>(std::move(*conn));
      nvs::Dispatcher dispatcher(nvs::CommandContext{state, std::make_shared<nvs::ExtensionHost>(),
                                                     std::make_shared<nvs::NullEventSink>(), nullptr, nullptr});
      // The routine's progress lines go to the standard output: keep them out of the report.
      std::cout << std::flush;
      ::dup2(::open("/dev/null", O_WRONLY), 1);
      const long base = start_peak();
      const auto start = Clock::now();
      std::size_t imported = 0;
      dispatcher.invoke("import_elitech", args, [&](nvs::Reply r) {
        auto* answer = std::get_if<nvs::JsonAnswer>(&r);
        check(answer != nullptr, "import_elitech refused");
        imported = nvs::Json::parse(answer->text)["report"]["imported_count"].get<std::size_t>();
      });
      return std::tuple<double, std::size_t, long>{seconds_since(start), imported, base};
    });
    const std::string text = elitech_export_text(rows);
    const double text_mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    check(std::get<2>(floor) == rows && std::get<2>(ours) == rows, "row counts");
    const double ours_mib = static_cast<double>(std::get<1>(ours)) / 1024.0;
    const double floor_mib = static_cast<double>(std::get<1>(floor)) / 1024.0;
    const double ratio = std::get<0>(ours) / std::get<0>(floor);
    std::printf("  %4zu k rows, text %.1f MiB: ours %.3f s, peak %.1f MiB (%.2f x text) | floor %.3f s, peak %.1f MiB "
                "(%.2f x text) | time ratio %.2f",
                rows / 1000, text_mib, std::get<0>(ours), ours_mib, ours_mib / text_mib, std::get<0>(floor), floor_mib,
                floor_mib / text_mib, ratio);
    if (rows == 1'000'000)
      std::printf(" (goals: time <= 1.3: %s; memory <= 3 x text: %s)", ratio <= 1.3 ? "met" : "NOT MET",
                  ours_mib <= 3 * text_mib ? "met" : "NOT MET");
    std::printf("\n");
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
