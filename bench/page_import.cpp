// Import of a 1 M-row logger text export along the page's own road: `nivaloe-host serve` started
// in a fresh data folder, one POST to its loopback address with the body the page sends (the
// command name, a line break, the arguments as JSON.stringify writes them), the answer read whole.
// Its floor, measured in the same run: the minimal reader and insert of the same text into the same
// schema without triggers, one transaction, SQLite's defaults.
// Two rounds, the best time of each side kept. Goals: time at most 1.3 x the floor; the host's peak
// memory above its start at most 3 x the text.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

#include "core/json.h"
#include "bench_util.h"
#include "elitech_floor.h"
#include "elitech_sample.h"

namespace {

using namespace nvs::bench;
namespace fs = std::filesystem;

constexpr std::size_t kRows = 1'000'000;

// `text` as JSON.stringify writes a string.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// `nivaloe-host serve` in its own data, configuration and runtime folders; its first line of
// output gives the address and the token, the rest of its output is read away.
struct Host {
  pid_t pid = -1;
  int port = 0;
  std::string token;
  std::thread drain;

  Host(const std::string& exe, const fs::path& dir) {
    for (const char* sub : {"data", "config", "run"}) fs::create_directories(dir / sub);
    fs::permissions(dir / "run", fs::perms::owner_all);
    int fds[2];
    check(::pipe(fds) == 0, "pipe");
    pid = ::fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::setenv("NVS_DATA_DIR", (dir / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
      ::execl(exe.c_str(), exe.c_str(), "serve", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string seen;
    char buf[4096];
    std::size_t eol = std::string::npos;
    while ((eol = seen.find("?t=")) == std::string::npos || seen.find('\n', eol) == std::string::npos) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      check(n > 0, "the host printed no address: " + seen);
      seen.append(buf, static_cast<std::size_t>(n));
    }
    // "http://127.0.0.1:PORT/?t=TOKEN"
    const std::size_t url = seen.find("http://127.0.0.1:");
    check(url != std::string::npos, "host line: " + seen);
    port = std::atoi(seen.c_str() + url + 17);
    token = seen.substr(eol + 3, seen.find('\n', eol) - eol - 3);
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
    drain = std::thread([fd = fds[0]] {
      char sink[4096];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
      ::close(fd);
    });
  }

  ~Host() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (drain.joinable()) drain.join();
  }

  // A "Key:" line of the host's /proc status, in KiB.
  long status_kib(const char* key) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    return 0;
  }

  void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

  // One call as the page makes it: the body is the name as a JSON string, a line break, the
  // arguments' JSON text. Answers the status and the body of the answer.
  std::pair<int, std::string> invoke(const std::string& body) const {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    check(sock >= 0, "socket");
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
    const std::string p = std::to_string(port);
    const std::string head = "POST /__nvs/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                             "\r\nOrigin: http://127.0.0.1:" + p +
                             "\r\nContent-Type: text/plain; charset=utf-8\r\nX-NVS-Token: " + token +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    for (const std::string* part : {&head, &body}) {
      std::size_t sent = 0;
      while (sent < part->size()) {
        const ssize_t n = ::send(sock, part->data() + sent, part->size() - sent, MSG_NOSIGNAL);
        check(n > 0, "send");
        sent += static_cast<std::size_t>(n);
      }
    }
    std::string answer;
    char buf[65536];
    for (ssize_t n; (n = ::recv(sock, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(sock);
    const std::size_t split = answer.find("\r\n\r\n");
    check(answer.rfind("HTTP/1.1 ", 0) == 0 && split != std::string::npos, "answer: " + answer.substr(0, 200));
    return {std::atoi(answer.c_str() + 9), answer.substr(split + 4)};
  }

  nvs::Json call(const std::string& name, const std::string& args) const {
    std::string body;
    append_json_string(body, name);
    body += '\n';
    body += args;
    auto [status, text] = invoke(body);
    check(status == 200, name + " answered " + std::to_string(status) + ": " + text.substr(0, 300));
    return nvs::Json::parse(text);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string host_exe =
      argc > 1 ? argv[1]
               : (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "nivaloe-host").string();
  const fs::path dir = fs::temp_directory_path() / ("nvs-bench-page-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const double load_before = load_average();
  const std::string text = elitech_export_text(kRows);
  const double text_mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);

  // Two rounds, each side's best kept: the machine may be busy with other work meanwhile.
  double floor_s = 1e9, road_s = 1e9;
  long peak_kib = 0;
  for (int round = 0; round < 2; ++round) {
    // The floor, in a child of its own.
    double floor_round = 0;
    std::size_t floor_rows = 0;
    const std::string out = in_child([&] {
      fresh_db(dir / "floor.db", false);
      const auto start = Clock::now();
      const std::size_t rows = plain_import(dir / "floor.db", text);
      return std::to_string(seconds_since(start)) + " " + std::to_string(rows) + "\n";
    });
    std::sscanf(out.c_str(), "%lf %zu", &floor_round, &floor_rows);
    check(floor_rows == kRows, "floor row count");
    floor_s = std::min(floor_s, floor_round);

    // The page's road, on a host of its own.
    Host host(host_exe, dir / ("host" + std::to_string(round)));
    const auto project = host.call("create_project", R"({"name":"Banc"})");
    const auto point = host.call(
        "create_point", R"({"payload":{"project_id":)" + project["id"].dump() +
                            R"(,"name":"Combe","latitude":45.07,"longitude":5.44,"altitude_m":1180,"category":"Cat3","size":"Gr"}})");
    std::string body;
    append_json_string(body, "import_elitech");
    body += "\n{\"payload\":{\"point_id\":" + point["id"].dump() + ",\"content\":";
    append_json_string(body, text);
    body +=
        R"(,"file_name":"banc.txt","role":"Primary","clock_offset_seconds":0,"raw_timestamp_was_utc":true,)"
        R"("logger_serial":null,"label":null,"force_duplicate":false}})";
    host.reset_peak();
    const long start_kib = host.status_kib("VmRSS:");
    const auto start = Clock::now();
    auto [status, answer] = host.invoke(body);
    road_s = std::min(road_s, seconds_since(start));
    peak_kib = std::max(peak_kib, host.status_kib("VmHWM:") - start_kib);
    check(status == 200, "import_elitech answered " + std::to_string(status) + ": " + answer.substr(0, 300));
    check(nvs::Json::parse(answer)["report"]["imported_count"].get<std::size_t>() == kRows, "road row count");
  }
  fs::remove_all(dir);

  const double ratio = road_s / floor_s;
  const double peak_mib = static_cast<double>(peak_kib) / 1024.0;
  std::printf("import_elitech along the page's road (nivaloe-host serve, one POST) against a plain reader and insert\n");
  std::printf("  %zu k rows, text %.1f MiB, best of 2: road %.3f s, host peak %.1f MiB above its start (%.2f x text) | "
              "floor %.3f s | time ratio %.2f | load %.2f -> %.2f\n",
              kRows / 1000, text_mib, road_s, peak_mib, peak_mib / text_mib, floor_s, ratio, load_before,
              load_average());
  std::printf("  goals: time <= 1.3 x floor: %s; memory <= 3 x text: %s\n", ratio <= 1.3 ? "met" : "NOT MET",
              peak_mib <= 3 * text_mib ? "met" : "NOT MET");
  return 0;
}
