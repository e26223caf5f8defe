// Peak memory of reading workbooks as the page has them read: `nivaloe-host call analyze_elitech_xlsx -`
// started fresh for each workbook, the arguments (the bytes as a JSON array) on its standard input,
// its maximum resident size read from wait4. Hostile workbooks of at most 1 MB (shared strings,
// rows, cells, styles, a huge attribute, deep nesting, entities, a part that inflates far beyond its
// declared size) and ElitechLog exports (a full RC-5 memory, and about 1 MB of rows).
// Goal: any workbook of at most 1 MB costs the host at most 150 MB; among them two workbooks that
// the reader reads whole, one whose every reading jumps and one whose summary sheet holds 250 000
// label/value pairs (the preview lists the first jumps and pairs and counts them all).
// Then the time of reading an export of 100 000 rows in this process (best of 3), with and without
// the range its sheets state, against its floor: libzip inflating every part chunk by chunk into
// expat, whose callbacks count the cells that hold a value.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "elitech_workbook.h"
#include "import/elitech_xlsx.h"

namespace {

using namespace nvs::bench;
namespace fs = std::filesystem;
namespace zw = nvs::xlsx::testing;

constexpr double kGoalBytes = 150e6;
constexpr std::size_t kMaxFile = 1'000'000;
constexpr rlim_t kCpuSeconds = 60;

const std::string kHead = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
const std::string kMain = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
const std::string kSheetHead = kHead + "<worksheet " + kMain + "><sheetData>";
const std::string kSheetTail = "</sheetData></worksheet>";
const std::string kSstHead = kHead + "<sst " + kMain + ">";

// A header row confirmed by one readable row.
const std::string kHeaderRows =
    R"(<row><c t="inlineStr"><is><t>Horodatage</t></is></c><c t="inlineStr"><is><t>Température(°C)</t></is></c></row>)"
    R"(<row><c t="inlineStr"><is><t>2024-03-06 14:30:00</t></is></c><c><v>21.5</v></c></row>)";

zw::WorkbookSpec one_sheet() {
  zw::WorkbookSpec spec;
  spec.xf_formats = {0, 22};
  spec.sheets = {{"Données", kHeaderRows}};
  return spec;
}

// The workbook of `one_sheet()` with its part `index` (3 styles, 4 shared strings, 5 the sheet)
// replaced.
std::vector<std::uint8_t> with_part(std::size_t index, zw::ZipEntry part) {
  auto entries = zw::workbook_entries(one_sheet());
  part.name = entries[index].name;
  entries[index] = std::move(part);
  return zw::write_zip(entries);
}

std::vector<std::uint8_t> with_parts(zw::ZipEntry shared, zw::ZipEntry sheet) {
  auto entries = zw::workbook_entries(one_sheet());
  shared.name = entries[4].name;
  sheet.name = entries[5].name;
  entries[4] = std::move(shared);
  entries[5] = std::move(sheet);
  return zw::write_zip(entries);
}

// A data sheet whose every other reading jumps by 10 °C, and a summary sheet of label/value pairs.
std::vector<std::uint8_t> every_reading_jumps(std::size_t rows) {
  std::string data = kSheetHead + kHeaderRows;
  for (std::size_t i = 0; i < rows; ++i) {
    char row[96];
    std::snprintf(row, sizeof row, R"(<row><c s="1"><v>%.8f</v></c><c><v>%d</v></c></row>)",
                  45357.5 + static_cast<double>(i) / 1440.0, i % 2 == 0 ? 0 : 10);
    data += row;
  }
  return with_part(5, zw::deflated("", data + kSheetTail));
}

std::vector<std::uint8_t> summary_of_pairs(std::size_t pairs) {
  zw::WorkbookSpec spec = one_sheet();
  spec.sheets.push_back({"Résumé", ""});
  auto entries = zw::workbook_entries(spec);
  entries[6] =
      zw::repeated(entries[6].name, kSheetHead,
                   R"(<row><c t="inlineStr"><is><t>a</t></is></c><c><v>1</v></c></row>)", pairs, kSheetTail);
  return zw::write_zip(entries);
}

struct Shape {
  std::string name;
  std::function<std::vector<std::uint8_t>()> make;
};

std::vector<Shape> hostile_shapes() {
  return {
      {"8 M empty elements in the shared strings",
       [] { return with_part(4, zw::repeated("", kSstHead, "<a/>", 8'000'000, "</sst>")); }},
      {"3 M empty shared strings",
       [] { return with_part(4, zw::repeated("", kSstHead, "<si/>", 3'000'000, "</sst>")); }},
      {"1 M shared strings of 16 characters",
       [] {
         return with_part(
             4, zw::repeated("", kSstHead, "<si><t>0123456789abcdef</t></si>", 1'000'000, "</sst>"));
       }},
      {"one 1000-character shared string in 1.4 M cells",
       [] {
         std::string row = "<row>";
         for (int i = 0; i < 10; ++i) row += R"(<c t="s"><v>0</v></c>)";
         row += "</row>";
         return with_parts(
             zw::deflated("", kSstHead + "<si><t>" + std::string(1000, 'a') + "</t></si></sst>"),
             zw::repeated("", kSheetHead + kHeaderRows, row, 140'000, kSheetTail));
       }},
      {"2 M number cells",
       [] {
         std::string row = "<row>";
         for (int i = 0; i < 10; ++i) row += "<c><v>1</v></c>";
         row += "</row>";
         return with_part(5, zw::repeated("", kSheetHead + kHeaderRows, row, 200'000, kSheetTail));
       }},
      {"200 k rows of unreadable timestamps",
       [] {
         return with_part(5, zw::repeated("", kSheetHead + kHeaderRows,
                                          "<row><c><v>1</v></c><c><v>2</v></c></row>", 200'000, kSheetTail));
       }},
      {"two cells spanning 1 M rows x 4 columns",
       [] {
         return with_part(
             5, zw::deflated("", kSheetHead + kHeaderRows +
                                     R"(<row r="1000000"><c r="D1000000"><v>1</v></c></row>)" + kSheetTail));
       }},
      {"1.7 M cell styles",
       [] {
         return with_part(3, zw::repeated("", kHead + "<styleSheet " + kMain + "><cellXfs>",
                                          R"(<xf numFmtId="0"/>)", 1'700'000, "</cellXfs></styleSheet>"));
       }},
      {"one attribute of 30 MB",
       [] {
         return with_part(5, zw::repeated("", kSheetHead + kHeaderRows + R"(<row><c r="A9" s=")", "1",
                                          30'000'000, R"("><v>1</v></c></row>)" + kSheetTail));
       }},
      {"10 M nested elements",
       [] {
         return with_part(5, zw::repeated("", kSheetHead + kHeaderRows, "<a>", 10'000'000, kSheetTail));
       }},
      {"6 M entities in one shared string",
       [] {
         return with_parts(
             zw::repeated("", kSstHead + "<si><t>", "&amp;", 6'000'000, "</t></si></sst>"),
             zw::deflated("", kSheetHead + kHeaderRows + R"(<row><c t="s"><v>0</v></c></row>)" + kSheetTail));
       }},
      {"a CDATA line end 3 bytes before a 64 KiB chunk ends",
       [] {
         // The sheet's text up to the CDATA, padded so that its "\r" lands 3 bytes before 65 536.
         const std::string head = kSheetHead + kHeaderRows + R"(<row><c t="inlineStr"><is><t>)";
         const std::string cdata = "<![CDATA[a";
         const std::string pad(65'536 - 3 - head.size() - cdata.size(), ' ');
         return with_part(5,
                          zw::deflated("", head + pad + cdata + "\r\nb]]></t></is></c></row>" + kSheetTail));
       }},
      {"300 MB of shared strings declared as 1 KB",
       [] {
         auto part = zw::zeros("", 300ull << 20);
         part.declared_size = 1024;
         return with_part(4, std::move(part));
       }},
  };
}

struct HostRun {
  double peak_bytes = 0;
  double seconds = 0;
  std::string answer;  // its first characters
  std::string rows;    // the preview's row count, when it answered one
};

// One fresh `nivaloe-host call analyze_elitech_xlsx -` (address space capped at 4 GiB, so that a
// reader without bounds fails instead of taking the machine).
HostRun run_host(const std::string& exe, const fs::path& data, const std::vector<std::uint8_t>& bytes) {
  std::string args = "{\"bytes\":[";
  args.reserve(bytes.size() * 4 + 16);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) args += ',';
    args += std::to_string(bytes[i]);
  }
  args += "]}";
  int in[2], out[2];
  check(::pipe(in) == 0 && ::pipe(out) == 0, "pipe");
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::dup2(out[1], 2);  // a refusal is written there
    const rlimit cap{4ull << 30, 4ull << 30};
    ::setrlimit(RLIMIT_AS, &cap);
    // A reader that hangs is stopped after a minute of work (SIGXCPU, then SIGKILL).
    const rlimit cpu{kCpuSeconds, kCpuSeconds + 5};
    ::setrlimit(RLIMIT_CPU, &cpu);
    ::setenv("NVS_DATA_DIR", data.c_str(), 1);
    ::execl(exe.c_str(), exe.c_str(), "call", "analyze_elitech_xlsx", "-", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::thread writer([&] {
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t sent = 0;
    while (sent < args.size()) {
      const ssize_t n = ::write(in[1], args.data() + sent, args.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
  });
  HostRun run;
  char buf[65536];
  std::string window;  // the answer's last bytes, where its row count may be cut in two
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    if (run.answer.size() < 1000) run.answer.append(buf, static_cast<std::size_t>(n));
    window.append(buf, static_cast<std::size_t>(n));
    const auto count = window.find("\"measurement_count\":");
    if (count != std::string::npos && window.find(',', count) != std::string::npos) {
      run.rows = window.substr(count + 20, window.find(',', count) - count - 20);
      window.clear();
    } else if (window.size() > 64) {
      window.erase(0, window.size() - 64);
    }
  }
  ::close(out[0]);
  writer.join();
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.seconds = seconds_since(start);
  run.peak_bytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
  if (WIFSIGNALED(status))
    run.answer = WTERMSIG(status) == SIGXCPU
                     ? "stopped after " + std::to_string(kCpuSeconds) + " s of work (hung)"
                     : "killed by signal " + std::to_string(WTERMSIG(status));
  return run;
}

// The answer in a few words: the rows read, or the start of the refusal.
std::string verdict(const HostRun& run) {
  if (!run.rows.empty()) return "read, " + run.rows + " rows";
  std::string answer = run.answer;
  // The host's own lines ("[nvs] …") come first.
  for (std::size_t eol; answer.rfind("[nvs]", 0) == 0 && (eol = answer.find('\n')) != std::string::npos;)
    answer.erase(0, eol + 1);
  std::string text = answer.substr(0, 150);
  while (!text.empty() && (text.back() == '\n' || static_cast<unsigned char>(text.back()) >= 0x80))
    text.pop_back();
  return text;
}

template <class F>
double best_of_3(F f) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string host = build_program(argc, argv, "nivaloe-host");
  const fs::path dir = fs::temp_directory_path() / ("nvs-bench-xlsx-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const double load_before = load_average();
  std::printf(
      "analyze_elitech_xlsx in a fresh `nivaloe-host call`, peak resident memory (goal: at most 150 MB "
      "for a workbook of at most 1 MB)\n");

  const HostRun empty = run_host(host, dir, {});
  std::printf("  %-48s %9s  peak %6.1f MB  (the host's own start)\n", "no bytes", "0 B",
              empty.peak_bytes / 1e6);

  bool met = true;
  auto shapes = hostile_shapes();
  shapes.push_back({"200 000 readings, every other one 10 degrees off", [] { return every_reading_jumps(200'000); }});
  shapes.push_back({"a summary sheet of 250 000 label/value pairs", [] { return summary_of_pairs(250'000); }});
  shapes.push_back({"ElitechLog export, 38 000 rows", [] { return elitech_export(38'000); }});
  shapes.push_back({"ElitechLog export, 100 000 rows", [] { return elitech_export(100'000); }});
  shapes.push_back(
      {"ElitechLog export, full RC-5 memory (65 535 rows)", [] { return elitech_export(65'535); }});
  shapes.push_back({"ElitechLog export, 180 000 rows", [] { return elitech_export(180'000); }});
  for (const auto& shape : shapes) {
    const auto bytes = shape.make();
    const bool small = bytes.size() <= kMaxFile;
    const HostRun run = run_host(host, dir, bytes);
    const bool within = run.peak_bytes <= kGoalBytes;
    if (small && !within) met = false;
    std::printf("  %-48s %7.0f kB  peak %6.1f MB %-9s %5.2f s  %s\n", shape.name.c_str(),
                static_cast<double>(bytes.size()) / 1e3, run.peak_bytes / 1e6,
                !small   ? "(> 1 MB)"
                : within ? ""
                         : "OVER",
                run.seconds, verdict(run).c_str());
  }

  for (const bool claimed : {false, true}) {
    const auto large = elitech_export(100'000, claimed);
    std::size_t rows = 0;
    const double ours = best_of_3([&] {
      auto read = nvs::import::read_elitech_workbook(large);
      check(static_cast<bool>(read), "read_elitech_workbook refused the export");
      rows = read->parsed.rows.size();
    });
    std::size_t cells = 0;
    const double floor = best_of_3([&] { cells = floor_cells(large); });
    std::printf(
        "read_elitech_workbook, ElitechLog export of %zu rows (%.0f kB, %s), best of 3: %.3f s | floor "
        "(libzip + expat, %zu cells counted) %.3f s | ratio %.2f\n",
        rows, static_cast<double>(large.size()) / 1e3, claimed ? "range stated" : "no range stated", ours,
        cells, floor, ours / floor);
  }
  std::printf("goal (at most 150 MB for every workbook of at most 1 MB read): %s | load %.2f -> %.2f\n",
              met ? "met" : "NOT MET", load_before, load_average());
  fs::remove_all(dir);
  return met ? 0 : 1;
}
