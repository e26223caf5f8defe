// Peak memory of one request along the page's road: `nivaloe-host serve` started fresh for each
// case, one POST to its loopback address, the host's peak resident size above its size before the
// request (VmHWM after clear_refs) read against the body's size. Goal: at most 3 x the body.
// Cases: the hostile bodies of a tester (an unterminated 150 MB string, a valid 150 MB delimited
// preview, a 10 MB line of 5 M fields, a file of 1 M columns) and the other shapes a body can take
// (a huge unread string, many small values, arrays nested to the depth limit, lines without text).

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "bench_util.h"
#include "serve_host.h"

namespace {

using namespace nvs::bench;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kLarge = 150 * kMiB;

struct Case {
  const char* what;
  std::string body;
  int expected_status;
};

std::string repeated(std::string_view piece, std::size_t total_bytes) {
  std::string out;
  out.reserve(total_bytes + piece.size());
  while (out.size() < total_bytes) out += piece;
  return out;
}

// The preview call of a delimited text, as the page sends it.
std::string preview_body(std::string_view content) {
  std::string args;
  args.reserve(content.size() + content.size() / 4 + 64);
  args += "{\"content\":";
  append_json_string(args, content);
  args += ",\"delimiter\":null,\"max_rows\":201}";
  return Host::call_body("preview_delimited", args);
}

// Rows of `columns` fields "-2,5" separated by semicolons.
std::string wide_rows(std::size_t rows, std::size_t columns) {
  std::string line = repeated("-2,5;", columns * 5);
  line.back() = '\n';
  std::string out;
  for (std::size_t r = 0; r < rows; ++r) out += line;
  return out;
}

Case unterminated_string() {
  std::string args = "{\"x\":\"" + repeated("a", kLarge);
  return {"chaîne non terminée de 150 Mo (list_projects)", Host::call_body("list_projects", args), 422};
}

Case valid_preview() {
  return {"aperçu délimité valide de 150 Mo", preview_body(repeated("15/01/2024 06:00;-2,5;80\n", kLarge)), 200};
}

Case long_line() {
  std::string line = repeated("1;", 10'000'000);
  line.back() = '\n';
  return {"aperçu : une ligne de 10 Mo, 5 M champs", preview_body(line), 200};
}

Case million_columns() {
  return {"aperçu : 3 lignes de 1 M colonnes", preview_body(wide_rows(3, 1'000'000)), 200};
}

Case unread_string() {
  const std::string args = "{\"inutile\":\"" + repeated("x", kLarge) + "\"}";
  return {"chaîne de 150 Mo dans une clé non lue", Host::call_body("list_projects", args), 200};
}

Case small_values() {
  std::string args = "{\"inutile\":[" + repeated("0,", kLarge);
  args.back() = ']';
  args += '}';
  return {"150 Mo de petites valeurs [0,0,…]", Host::call_body("list_projects", args), 422};
}

Case nested_arrays() {
  // 254 arrays inside the argument object and its array: the deepest the reader accepts (256).
  const std::string block = std::string(254, '[') + std::string(254, ']') + ",";
  std::string args = "{\"inutile\":[" + repeated(block, kLarge);
  args.back() = ']';
  args += '}';
  return {"150 Mo de tableaux imbriqués sur 256 niveaux", Host::call_body("list_projects", args), 422};
}

Case blank_lines() {
  return {"aperçu : 150 Mo de lignes vides", preview_body(repeated("\n", kLarge / 2)), 422};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string exe = host_executable(argc, argv);
  const fs::path dir = fs::temp_directory_path() / ("nvs-bench-request-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const double load_before = load_average();
  std::printf("Peak memory of one request on `nivaloe-host serve` (fresh host each time), against the 3 x body goal\n");
  Case (*const cases[])() = {unterminated_string, valid_preview, long_line,    million_columns,
                             unread_string,       small_values,  nested_arrays, blank_lines};
  bool all_met = true;
  int n = 0;
  for (auto make : cases) {
    const Case c = make();
    Host host(exe, dir / ("host" + std::to_string(n++)));
    const long start = host.reset_peak();
    const auto begin = Clock::now();
    const auto [status, answer] = host.invoke(c.body);
    const double seconds = seconds_since(begin);
    const long peak_kib = host.status_kib("VmHWM:") - start;
    const double body_mib = static_cast<double>(c.body.size()) / kMiB;
    const double peak_mib = static_cast<double>(peak_kib) / 1024.0;
    const bool met = peak_mib <= 3 * body_mib && status == c.expected_status;
    if (status != c.expected_status)
      std::printf("  %s: answered %d, expected %d (%s)\n", c.what, status, c.expected_status, answer.substr(0, 200).c_str());
    all_met = all_met && met;
    std::printf("  %-46s body %6.1f MiB, peak %7.1f MiB above start (%5.2f x), answer %d of %zu bytes, %.2f s: %s\n",
                c.what, body_mib, peak_mib, peak_mib / body_mib, status, answer.size(), seconds,
                met ? "met" : "NOT MET");
  }
  fs::remove_all(dir);
  std::printf("  goal peak <= 3 x body: %s | load %.2f -> %.2f\n", all_met ? "met" : "NOT MET", load_before,
              load_average());
  return 0;
}
