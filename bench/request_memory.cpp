// Peak memory of one request along the page's road: `nivaloe-host serve` started fresh for each
// case, one POST to its loopback address, the host's peak resident size above its size before the
// request (VmHWM after clear_refs) read against the body's size. Goal: at most 3 x the body.
// Cases: the hostile bodies of a tester (an unterminated 150 MB string, a valid 150 MB delimited
// preview, a 10 MB line of 5 M fields, a file of 1 M columns) and the other shapes a body can take
// (a huge unread string, many small values, arrays nested to the depth limit, lines without text);
// then every command that takes a file's text, each with the shapes a text can take: only line
// breaks, one huge line, many short lines of many fields, long cells, and readable rows whose
// temperature jumps at every row (every row an anomaly of the report).
// An argument after the host's path keeps only the cases whose name holds it.

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

#include "bench_util.h"
#include "serve_host.h"

namespace {

using namespace nvs::bench;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kLarge = 150 * kMiB;

// The body of a call; `point` is the JSON identifier of the point made on the host beforehand.
using BodyOf = std::function<std::string(const std::string& point)>;

struct Case {
  std::string what;
  BodyOf body;
  int expected_status;  // 0: either
};

std::string repeated(std::string_view piece, std::size_t total_bytes) {
  std::string out;
  out.reserve(total_bytes + piece.size());
  while (out.size() < total_bytes) out += piece;
  return out;
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4 + 2);
  append_json_string(out, text);
  return out;
}

// The preview call of a delimited text, as the page sends it.
std::string preview_body(std::string_view content) {
  return Host::call_body("preview_delimited", "{\"content\":" + json_string(content) + ",\"delimiter\":null,\"max_rows\":201}");
}

// Rows of `columns` fields "-2,5" separated by semicolons.
std::string wide_rows(std::size_t rows, std::size_t columns) {
  std::string line = repeated("-2,5;", columns * 5);
  line.back() = '\n';
  std::string out;
  for (std::size_t r = 0; r < rows; ++r) out += line;
  return out;
}

// The shapes of a file's text, each about `bytes` long once written in JSON.
std::string only_line_breaks(std::size_t bytes) { return std::string(bytes / 2, '\n'); }
std::string one_line(std::size_t bytes, char separator) { return repeated(std::string("1") + separator, bytes); }
std::string short_lines_of_many_fields(std::size_t bytes, char separator) {
  std::string line;
  for (char c = 'a'; c <= 'p'; ++c) line += std::string(1, c) + (c == 'p' ? '\n' : separator);
  return repeated(line, bytes);
}
std::string long_cells(std::size_t bytes, char separator) {
  const std::string line =
      "15/01/2024 06:00" + std::string(1, separator) + std::string(4 * kMiB, 'x') + separator + std::string(4 * kMiB, '9') + "\n";
  return repeated(line, bytes);
}
// How a command's file writes one reading, as its exports do: its heading lines, then one line per
// reading; and the separator of its fields.
struct RowFormat {
  std::string heading;
  std::function<void(std::string& out, std::size_t minute, const char* celsius)> line;
  char separator = ';';
};

// Appends the time `minute` minutes after 2020-01-01 00:00 UTC written with `pattern` (strftime),
// the temperature and `tail`.
void append_reading(std::string& out, std::size_t minute, const char* pattern, const char* celsius,
                    std::string_view tail) {
  const std::time_t t = 1'577'836'800 + static_cast<std::time_t>(minute) * 60;
  std::tm when{};
  ::gmtime_r(&t, &when);
  char line[64];
  out.append(line, std::strftime(line, sizeof line, pattern, &when));
  out += celsius;
  out += tail;
}

// A delimited text: date and time, then the temperature.
RowFormat delimited_rows() {
  return {"", [](std::string& out, std::size_t m, const char* celsius) {
            append_reading(out, m, "%d/%m/%Y %H:%M:%S;", celsius, "\n");
          }};
}

RowFormat infoclimat_rows() {
  return {"station_id;dh_utc;temperature;pression;humidite;point_de_rosee;vent_moyen;vent_rafales;vent_direction;pluie_1h\n",
          [](std::string& out, std::size_t m, const char* celsius) {
            append_reading(out, m, "000BG;%Y-%m-%d %H:%M:%S;", celsius, ";1013.2;85;-1.5;7.2;15.1;225;0\n");
          }};
}

RowFormat romma_rows() {
  return {"Date,heure,timestamp,Temp,Hum,Pression,Pluie,Vmoy,VmoyDir,Rafale,RadSolaire,RadSolaireMax\n"
          ",,s,°C,%,hPa,mm,km/h,,km/h,W/m2,W/m2\n",
          [](std::string& out, std::size_t m, const char* celsius) {
            char line[128];
            std::snprintf(line, sizeof line, "01/01/2020,00:00,%lld,%s,85,1013.2,0.0,7.2,NNE,15.1,120,180\n",
                          1'577'836'800LL + static_cast<long long>(m) * 60, celsius);
            out += line;
          },
          ','};
}

// Readings a minute apart, the temperature 0.5 then 10.5 °C: every reading after the first is a jump.
std::string jumping_rows(const RowFormat& format, std::size_t rows) {
  std::string out = format.heading;
  out.reserve(rows * 40);
  for (std::size_t i = 0; i < rows; ++i) format.line(out, i, i % 2 == 0 ? "0.5" : "10.5");
  return out;
}

struct Shape {
  std::string name;
  std::function<std::string()> text;
};

std::vector<Shape> text_shapes(const RowFormat& format) {
  return {
      {"que des sauts de ligne", [] { return only_line_breaks(kLarge); }},
      {"une ligne", [format] { return one_line(kLarge, format.separator); }},
      {"lignes courtes de 16 champs", [format] { return short_lines_of_many_fields(kLarge, format.separator); }},
      {"cellules de 4 Mo", [format] { return long_cells(kLarge, format.separator); }},
      {"en-têtes de 70 Mo",
       [format] {
         // A title line, then the headings with one more of 70 MB, then one reading.
         std::string heading = format.heading.empty() ? "Time;Temperature\n" : format.heading;
         heading.insert(heading.find('\n'), format.separator + std::string(kLarge / 2 - 1000, 'y'));
         std::string text = std::string(kLarge / 2 - 1000, 'x') + "\n" + heading;
         format.line(text, 0, "1.5");
         return text;
       }},
      {"1 M lectures qui sautent", [format] { return jumping_rows(format, 1'000'000); }},
  };
}

std::string common_members(const std::string& point, const std::string& content_json) {
  return "\"point_id\":" + point + ",\"content\":" + content_json +
         R"(,"file_name":"banc.txt","role":"Primary","clock_offset_seconds":0,"raw_timestamp_was_utc":true,)"
         R"("logger_serial":null,"label":null,"force_duplicate":false)";
}

const std::string kMapping =
    R"({"delimiter":";","skip_lines":0,"has_header":false,"datetime_column":0,"time_column":null,)"
    R"("temperature_column":1,"humidity_column":null})";
const std::string kAiMapping =
    R"({"file_type":"csv","delimiter":";","skip_lines":0,"has_header":false,"datetime_column":0,)"
    R"("temperature_column":1,"explanation":"","confidence":1})";

// Every command that takes a file's text, and how its body carries the text.
struct TextCommand {
  const char* name;
  std::function<std::string(const std::string& point, const std::string& content_json)> args;
  RowFormat rows = delimited_rows();
};

std::vector<TextCommand> text_commands() {
  return {
      {"analyze_elitech", [](auto&, auto& c) { return "{\"content\":" + c + "}"; }},
      {"import_elitech", [](auto& p, auto& c) { return "{\"payload\":{" + common_members(p, c) + "}}"; }},
      {"preview_delimited", [](auto&, auto& c) { return "{\"content\":" + c + ",\"delimiter\":null,\"max_rows\":12}"; }},
      {"import_manual",
       [](auto& p, auto& c) { return "{\"payload\":{" + common_members(p, c) + ",\"mapping\":" + kMapping + "}}"; }},
      {"detect_import_format",
       [](auto&, auto& c) { return "{\"file_name\":\"banc.csv\",\"is_zip\":false,\"text\":" + c + "}"; }},
      {"analyze_infoclimat", [](auto&, auto& c) { return "{\"content\":" + c + ",\"station_id\":null}"; },
       infoclimat_rows()},
      {"import_infoclimat",
       [](auto& p, auto& c) {
         return "{\"payload\":{\"point_id\":" + p + ",\"content\":" + c +
                R"(,"file_name":"banc.csv","role":"Primary","station_id":null,"label":null,"append_to_existing":false,"force_duplicate":false}})";
       },
       infoclimat_rows()},
      {"analyze_romma", [](auto&, auto& c) { return "{\"content\":" + c + "}"; }, romma_rows()},
      {"import_romma",
       [](auto& p, auto& c) {
         return "{\"payload\":{\"point_id\":" + p + ",\"content\":" + c +
                R"(,"file_name":"banc.csv","role":"Primary","station_id":null,"label":null,"force_duplicate":false}})";
       },
       romma_rows()},
      {"ai_preview_parsed", [](auto&, auto& c) { return "{\"content\":" + c + ",\"mapping\":" + kAiMapping + "}"; }},
      {"ai_analyze_file",
       [](auto&, auto& c) { return "{\"payload\":{\"file_name\":\"banc.csv\",\"content\":" + c + ",\"user_instruction\":null}}"; }},
      {"import_ai",
       [](auto& p, auto& c) {
         return "{\"payload\":{\"common\":{" + common_members(p, c) +
                "},\"source_kind\":{\"kind\":\"TextMapped\",\"mapping\":" + kAiMapping + "}}}";
       }},
      {"save_export_file", [](auto&, auto& c) { return "{\"content\":" + c + ",\"suggested_name\":\"banc.csv\"}"; }},
  };
}

// The bodies of other shapes than a file's text.
std::vector<Case> request_cases() {
  std::vector<Case> out;
  out.push_back({"chaîne non terminée de 150 Mo (list_projects)",
                 [](auto&) { return Host::call_body("list_projects", "{\"x\":\"" + repeated("a", kLarge)); }, 422});
  out.push_back({"aperçu délimité valide de 150 Mo",
                 [](auto&) { return preview_body(repeated("15/01/2024 06:00;-2,5;80\n", kLarge)); }, 200});
  out.push_back({"aperçu : une ligne de 10 Mo, 5 M champs",
                 [](auto&) {
                   std::string line = repeated("1;", 10'000'000);
                   line.back() = '\n';
                   return preview_body(line);
                 },
                 200});
  out.push_back({"aperçu : 3 lignes de 1 M colonnes", [](auto&) { return preview_body(wide_rows(3, 1'000'000)); }, 200});
  out.push_back({"chaîne de 150 Mo dans une clé non lue",
                 [](auto&) { return Host::call_body("list_projects", "{\"inutile\":\"" + repeated("x", kLarge) + "\"}"); },
                 200});
  out.push_back({"150 Mo de petites valeurs [0,0,…]",
                 [](auto&) {
                   std::string args = "{\"inutile\":[" + repeated("0,", kLarge);
                   args.back() = ']';
                   return Host::call_body("list_projects", args + "}");
                 },
                 422});
  out.push_back({"150 Mo de tableaux imbriqués sur 256 niveaux",
                 [](auto&) {
                   // 254 arrays inside the argument object and its array: the deepest the reader accepts (256).
                   const std::string block = std::string(254, '[') + std::string(254, ']') + ",";
                   std::string args = "{\"inutile\":[" + repeated(block, kLarge);
                   args.back() = ']';
                   return Host::call_body("list_projects", args + "}");
                 },
                 422});
  out.push_back({"aperçu : 150 Mo de lignes vides", [](auto&) { return preview_body(only_line_breaks(kLarge)); }, 422});
  // Payloads of many records rather than one text.
  out.push_back({"import_manual_entry : 150 Mo de jours",
                 [](const std::string& p) {
                   std::string days = repeated(R"({"date":"2024-01-01","temperature_celsius":-2.5},)", kLarge);
                   days.back() = ']';
                   return Host::call_body(
                       "import_manual_entry",
                       "{\"payload\":{" + common_members(p, "\"\"") +
                           R"(,"entry":{"start_time":"06:00","end_time":"09:00","value_kind":"min","days":[)" + days + "}}}");
                 },
                 0});
  out.push_back({"import_ai : 1 M lignes relues qui sautent",
                 [](const std::string& p) {
                   std::string rows;
                   rows.reserve(1'000'000 * 120);
                   for (std::size_t i = 0; i < 1'000'000; ++i) {
                     char row[160];
                     std::snprintf(row, sizeof row,
                                   R"({"source_line":%zu,"raw_timestamp":"%02zu/%02zu/2024 %02zu:%02zu","temperature":%s},)", i + 1,
                                   1 + i / 1440 % 28, 1 + i / (1440 * 28) % 12, i / 60 % 24, i % 60, i % 2 ? "10.5" : "0.5");
                     rows += row;
                   }
                   rows.back() = ']';
                   return Host::call_body("import_ai", "{\"payload\":{\"common\":{" + common_members(p, "\"\"") +
                                                           "},\"source_kind\":{\"kind\":\"DirectRows\",\"rows\":[" + rows + "}}}");
                 },
                 0});
  out.push_back({"share_create : 150 identifiants de 1 Mo",
                 [](auto&) {
                   std::string ids;
                   for (int i = 0; i < 150; ++i) ids += (i ? "," : "") + json_string(std::string(kMiB, 'a'));
                   return Host::call_body("share_create", R"({"request":{"project_id":"p","point_ids":[)" + ids + "]}}");
                 },
                 0});
  out.push_back({"extension_call : une chaîne de 150 Mo",
                 [](auto&) {
                   return Host::call_body("extension_call", "{\"id\":\"x\",\"method\":\"m\",\"payload\":" +
                                                                json_string(repeated("a", kLarge)) + "}");
                 },
                 0});
  // A JSON file read by the assistant's mapping: 150 MB of tiny values.
  const std::string json_mapping =
      R"({"file_type":"json","delimiter":";","skip_lines":0,"has_header":false,"datetime_column":0,)"
      R"("temperature_column":1,"explanation":"","confidence":1})";
  out.push_back({"ai_preview_parsed : JSON de 150 Mo de petites valeurs",
                 [json_mapping](auto&) {
                   std::string values = "[" + repeated("0,", kLarge);
                   values.back() = ']';
                   return Host::call_body("ai_preview_parsed",
                                          "{\"content\":" + json_string(values) + ",\"mapping\":" + json_mapping + "}");
                 },
                 0});
  for (const auto& command : text_commands()) {
    for (const auto& shape : text_shapes(command.rows)) {
      out.push_back({std::string(command.name) + " : " + shape.name,
                     [command, shape](const std::string& p) {
                       return Host::call_body(command.name, command.args(p, json_string(shape.text())));
                     },
                     0});
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string exe = host_executable(argc, argv);
  const std::string only = argc > 2 ? argv[2] : "";
  const fs::path dir = fs::temp_directory_path() / ("nvs-bench-request-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const double load_before = load_average();
  std::printf("Peak memory of one request on `nivaloe-host serve` (fresh host each time), against the 3 x body goal\n");
  bool all_met = true;
  int n = 0;
  for (const auto& c : request_cases()) {
    if (c.what.find(only) == std::string::npos) continue;
    Host host(exe, dir / ("host" + std::to_string(n++)));
    const auto project = host.call("create_project", R"({"name":"Banc"})");
    const auto point = host.call("create_point", R"({"payload":{"project_id":)" + project["id"].dump() +
                                                     R"(,"name":"Combe","latitude":45.07,"longitude":5.44,)"
                                                     R"("altitude_m":1180,"category":"Cat3","size":"Gr"}})");
    const std::string body = c.body(point["id"].dump());
    const long start = host.reset_peak();
    const auto begin = Clock::now();
    const auto [status, answer] = host.invoke(body);
    const double seconds = seconds_since(begin);
    const long peak_kib = host.status_kib("VmHWM:") - start;
    const double body_mib = static_cast<double>(body.size()) / kMiB;
    const double peak_mib = static_cast<double>(peak_kib) / 1024.0;
    const bool status_ok = c.expected_status == 0 || status == c.expected_status;
    const bool met = peak_mib <= 3 * body_mib && status_ok;
    if (!status_ok)
      std::printf("  %s: answered %d, expected %d (%s)\n", c.what.c_str(), status, c.expected_status,
                  answer.substr(0, 200).c_str());
    all_met = all_met && met;
    std::string said = answer.substr(0, 60);
    for (char& ch : said)
      if (ch == '\n') ch = ' ';
    std::printf("  %-52s body %6.1f MiB, peak %7.1f MiB (%5.2f x), %d, %9zu B, %6.2f s: %-7s %s\n", c.what.c_str(),
                body_mib, peak_mib, peak_mib / body_mib, status, answer.size(), seconds, met ? "met" : "NOT MET",
                said.c_str());
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  std::printf("  goal peak <= 3 x body: %s | load %.2f -> %.2f\n", all_met ? "met" : "NOT MET", load_before,
              load_average());
  return 0;
}
