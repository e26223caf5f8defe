/*
 * Lists serial ports and picks out those that could be the logger. An enumerator gathers
 * libserialport's ports, then the simulated ones parsed from the environment variable, into one
 * vector of SystemPort; filter_candidates then keeps the matching USB identifiers and sorts them.
 * The enumerator in use sits in one mutex-guarded global, where null stands for the system one.
 * Callers receive a shared_ptr, so a replacement does not destroy an enumerator still in use.
 */
#include "logger/ports.h"

#include <libserialport.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace nvs::rc5 {

namespace {

// Null and empty both become nullopt. The copy matters: libserialport owns these strings and they
// die with sp_free_port_list.
std::optional<std::string> opt_text(const char* s) {
  if (!s || !*s) return std::nullopt;
  return std::string(s);
}

class SystemEnumerator final : public PortEnumerator {
 public:
  Result<std::vector<SystemPort>, std::string> list() const override {
    std::vector<SystemPort> out;
    sp_port** ports = nullptr;
    const sp_return rc = sp_list_ports(&ports);
    // A failure returns at once, so the simulated ports are not listed either.
    if (rc != SP_OK) {
      char* msg = sp_last_error_message();
      std::string text = msg ? msg : "libserialport";
      if (msg) sp_free_error_message(msg);
      return err(std::move(text));
    }
    // libserialport ends the array with a null pointer; there is no separate count.
    for (sp_port** p = ports; p && *p; ++p) {
      SystemPort port;
      port.name = sp_get_port_name(*p);
      if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
        int vid = 0, pid = 0;
        // When the identifiers can't be read they stay unset, and filter_candidates drops the
        // port.
        if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
          port.usb_vid = static_cast<std::uint16_t>(vid);
          port.usb_pid = static_cast<std::uint16_t>(pid);
        }
        port.usb_serial = opt_text(sp_get_port_usb_serial(*p));
        port.manufacturer = opt_text(sp_get_port_usb_manufacturer(*p));
        port.product = opt_text(sp_get_port_usb_product(*p));
      }
      out.push_back(std::move(port));
    }
    sp_free_port_list(ports);
    const char* extra = std::getenv(std::string(kExtraPortsEnv).c_str());
    if (extra && *extra)
      for (auto& port : parse_extra_ports(extra)) {
        // A simulated port is listed only while its path exists, as a device node vanishes when unplugged.
        std::error_code ec;
        // The error_code overload doesn't throw; a path that can't be examined counts as absent.
        if (std::filesystem::exists(port.name, ec)) out.push_back(std::move(port));
      }
    return out;
  }
};

// Takes one to four hex digits without prefix, so the value fits 16 bits. "0x1A" is refused
// because parsing stops at the x, before the end of the text.
std::optional<std::uint16_t> parse_hex16(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  unsigned value = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), value, 16);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Guards g_enumerator, for reads as well as writes.
std::mutex g_enumerator_mutex;
std::shared_ptr<const PortEnumerator> g_enumerator;

}  // namespace

std::vector<SystemPort> parse_extra_ports(std::string_view value) {
  std::vector<SystemPort> out;
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view entry = trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    // The last '=' splits the entry, so a path may itself contain one. "/tmp/rc5=1A86:7523:SIM1"
    // gives the name "/tmp/rc5", both identifiers and the serial "SIM1".
    const auto eq = entry.rfind('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view ids = entry.substr(eq + 1);
    const auto c1 = ids.find(':');
    if (c1 == std::string_view::npos) continue;
    const auto c2 = ids.find(':', c1 + 1);
    const auto vid = parse_hex16(ids.substr(0, c1));
    const auto pid = parse_hex16(ids.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1));
    if (!vid || !pid) continue;
    SystemPort port;
    port.name = std::string(entry.substr(0, eq));
    port.usb_vid = vid;
    port.usb_pid = pid;
    // Everything after the second colon is the serial, further colons included; an empty one stays
    // unset.
    if (c2 != std::string_view::npos && c2 + 1 < ids.size()) port.usb_serial = std::string(ids.substr(c2 + 1));
    out.push_back(std::move(port));
  }
  return out;
}

std::shared_ptr<const PortEnumerator> system_port_enumerator() {
  static const auto instance = std::make_shared<const SystemEnumerator>();
  return instance;
}

std::shared_ptr<const PortEnumerator> current_port_enumerator() {
  std::lock_guard lock(g_enumerator_mutex);
  return g_enumerator ? g_enumerator : system_port_enumerator();
}

void set_port_enumerator(std::shared_ptr<const PortEnumerator> enumerator) {
  std::lock_guard lock(g_enumerator_mutex);
  g_enumerator = std::move(enumerator);
}

void to_json(Json& j, const Rc5PortInfo& port) {
  j = Json::object();
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  j["port_name"] = port.port_name;
  j["usb_serial"] = opt(port.usb_serial);
  j["manufacturer"] = opt(port.manufacturer);
  j["product"] = opt(port.product);
}

std::vector<Rc5PortInfo> filter_candidates(const std::vector<SystemPort>& ports) {
  std::vector<Rc5PortInfo> out;
  for (const auto& p : ports) {
    // An unset optional differs from any value, so ports without USB identifiers are dropped here
    // too.
    if (p.usb_vid != kCh340Vid || p.usb_pid != kCh340Pid) continue;
    out.push_back(Rc5PortInfo{p.name, p.usb_serial, p.manufacturer, p.product});
  }
  // Names compare as text: ttyUSB10 comes before ttyUSB2.
  std::sort(out.begin(), out.end(),
            [](const Rc5PortInfo& a, const Rc5PortInfo& b) { return a.port_name < b.port_name; });
  return out;
}

}  // namespace nvs::rc5
