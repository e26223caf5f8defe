// Outside JSON through the strict reader of the answers and documents, against nlohmann's own
// reader of the same text (nlohmann::json::parse, no ceiling, no duplicate check): an object of
// 160,000 keys (under an answer's ceiling and under that of the page's arguments), a Groq answer of 3.8 MB of small
// values, the hostile shapes of 32 MiB, and under the ceiling of documents of records the largest
// share document (450,000 readings) and the worst of those shapes. Each reading runs in a child of
// its own, which makes its text first: time (best of 3) and peak resident size above the text.
// An argument keeps only the cases whose name holds it.

#include <cstdio>
#include <functional>
#include <string>

#include "bench_util.h"
#include "core/json_events.h"
#include "core/json_strict.h"

namespace {

using namespace nvs::bench;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kHostile = 32 * kMiB;

std::string repeated(std::string_view piece, std::size_t total_bytes) {
  std::string out;
  out.reserve(total_bytes + piece.size());
  while (out.size() < total_bytes) out += piece;
  return out;
}

// `[` + pieces + `]` of about `total_bytes`, the last piece's comma dropped.
std::string array_of(std::string_view piece, std::size_t total_bytes) {
  std::string out = "[" + repeated(piece, total_bytes - 2);
  out.back() = ']';
  return out;
}

std::string object_of_keys(std::size_t count) {
  std::string out = "{";
  for (std::size_t i = 0; i < count; ++i)
    out += "\"k" + std::to_string(i) + "\":" + std::to_string(i % 100) + ",";
  out.back() = '}';
  return out;
}

// A chat answer whose one choice is followed by a member of `bytes` of small values.
std::string groq_answer_of_small_values(std::size_t bytes) {
  return R"({"id":"chatcmpl-1","object":"chat.completion","model":"openai/gpt-oss-20b","choices":[{"index":0,)"
         R"("message":{"role":"assistant","content":"Réponse."},"finish_reason":"stop"}],"x_groq":)" +
         array_of("0,", bytes) + "}";
}

std::string share_document(std::size_t readings) {
  std::string out =
      R"({"format":"nvs-share/1","created_at":1700000000,"mode":"points_series","source_project":"Banc",)"
      R"("points":[{"name":"Combe","latitude":45.07,"longitude":5.44,"category":"Cat3"}],"series":[{"point_index":0,)"
      R"("role":"Primary","source_type":"ElitechImport","measurements":[)";
  for (std::size_t i = 0; i < readings; ++i)
    out += "[" + std::to_string(1'700'000'000 + 600 * i) + "," +
           std::to_string(static_cast<int>(i % 300) - 150) + ".5],";
  out.back() = ']';
  return out + "}]}";
}

// The ceiling a reading allows for a text of this size.
using Ceiling = std::size_t (*)(std::size_t);

struct Case {
  std::string name;
  std::function<std::string()> text;
  Ceiling ceiling = nvs::json_answer_ceiling;  // that of an outside answer unless named
};

std::vector<Case> cases() {
  return {
      {"objet de 160 000 clés", [] { return object_of_keys(160'000); }},
      {"objet de 160 000 clés (plafond des arguments de la page)", [] { return object_of_keys(160'000); },
       nvs::json_tree_ceiling},
      {"réponse Groq de 3,8 Mo de petites valeurs", [] { return groq_answer_of_small_values(3'800'000); }},
      {"32 Mio de [0,0,…]", [] { return array_of("0,", kHostile); }},
      {"32 Mio de [[],[],…]", [] { return array_of("[],", kHostile); }},
      {"32 Mio de [{},{},…]", [] { return array_of("{},", kHostile); }},
      {"32 Mio de [\"\",\"\",…]", [] { return array_of("\"\",", kHostile); }},
      {"32 Mio de clés courtes", [] { return object_of_keys(kHostile / 11); }},
      {"32 Mio de tableaux sur 256 niveaux",
       [] { return array_of(std::string(254, '[') + std::string(254, ']') + ",", kHostile); }},
      {"une chaîne de 32 Mio", [] { return "\"" + repeated("a", kHostile) + "\""; }},
      {"partage de 450 000 lectures (enregistrements)", [] { return share_document(450'000); },
       nvs::json_records_ceiling},
      {"32 Mio de [0,0,…] (enregistrements)", [] { return array_of("0,", kHostile); },
       nvs::json_records_ceiling},
  };
}

struct Reading {
  double seconds = 1e9;
  double peak_mib = 0;
  std::string outcome;
};

// Best of three children, each making the text then reading it with `read`.
Reading measure(const Case& c, const std::function<std::string(const std::string&)>& read) {
  Reading best;
  for (int round = 0; round < 3; ++round) {
    const std::string line = in_child([&] {
      const std::string text = c.text();
      const long start = start_peak();
      const auto begin = Clock::now();
      const std::string outcome = read(text);
      const double seconds = seconds_since(begin);
      char figures[64];
      std::snprintf(figures, sizeof figures, "%.6f %.1f ", seconds,
                    static_cast<double>(peak_above(start)) / 1024.0);
      return figures + outcome;
    });
    double seconds = 0, peak = 0;
    int used = 0;
    check(std::sscanf(line.c_str(), "%lf %lf %n", &seconds, &peak, &used) == 2, "figures");
    if (seconds < best.seconds) best.seconds = seconds;
    if (peak > best.peak_mib) best.peak_mib = peak;
    best.outcome = line.substr(static_cast<std::size_t>(used));
  }
  return best;
}

std::string strict_reading(const std::string& text, Ceiling ceiling) {
  auto read = nvs::parse_json_strict(text, ceiling(text.size()));
  return read ? std::string("lu") : "refusé : " + read.error().substr(0, 60);
}

std::string floor_reading(const std::string& text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  return value.is_discarded() ? "refusé" : "lu";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const double load_before = load_average();
  std::printf(
      "Strict JSON reader against nlohmann::json::parse of the same text (time best of 3, peak above the "
      "text)\n");
  for (const Case& c : cases()) {
    if (c.name.find(only) == std::string::npos) continue;
    const std::size_t bytes = c.text().size();
    const Reading ours = measure(c, [&](const std::string& text) { return strict_reading(text, c.ceiling); });
    const Reading floor = measure(c, floor_reading);
    std::printf("  %-46s %6.2f MB | lecteur %8.3f s %7.1f MiB (%s) | plancher %8.3f s %7.1f MiB (%s)\n",
                c.name.c_str(), static_cast<double>(bytes) / 1e6, ours.seconds, ours.peak_mib,
                ours.outcome.c_str(), floor.seconds, floor.peak_mib, floor.outcome.c_str());
    std::fflush(stdout);
  }
  std::printf("  load %.2f -> %.2f\n", load_before, load_average());
  return 0;
}
