#pragma once
// `nivaloe-host serve` driven as the page drives it: started in a fresh data folder, each command
// one POST to its loopback address with the body the page sends.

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
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "bench_util.h"
#include "core/json.h"

namespace nvs::bench {

namespace fs = std::filesystem;

// `text` as JSON.stringify writes a string.
inline void append_json_string(std::string& out, std::string_view text) {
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

  // Restarts the host's peak (VmHWM) from its current resident size and answers that size in KiB.
  long reset_peak() const {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    return status_kib("VmRSS:");
  }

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

  // The body of a call of `name` with the arguments' JSON text.
  static std::string call_body(std::string_view name, std::string_view args) {
    std::string body;
    body.reserve(args.size() + name.size() + 3);
    append_json_string(body, name);
    body += '\n';
    body += args;
    return body;
  }

  nvs::Json call(const std::string& name, const std::string& args) const {
    auto [status, text] = invoke(call_body(name, args));
    check(status == 200, name + " answered " + std::to_string(status) + ": " + text.substr(0, 300));
    return nvs::Json::parse(text);
  }
};

// The body of `import_elitech` as the page sends it, for a new (not forced) import of `text`.
inline std::string import_elitech_body(const nvs::Json& point_id, const std::string& text) {
  std::string body;
  append_json_string(body, "import_elitech");
  body += "\n{\"payload\":{\"point_id\":" + point_id.dump() + ",\"content\":";
  append_json_string(body, text);
  body +=
      R"(,"file_name":"banc.txt","role":"Primary","clock_offset_seconds":0,"raw_timestamp_was_utc":true,)"
      R"("logger_serial":null,"label":null,"force_duplicate":false}})";
  return body;
}

// The host next to this benchmark's executable (build/bench/..), or the one given.
inline std::string host_executable(int argc, char** argv) { return build_program(argc, argv, "nivaloe-host"); }

}  // namespace nvs::bench
