#pragma once
// The system's serial ports behind one interface: libserialport (sysfs) for the real ones, plus the
// simulated ports listed in NVS_RC5_EXTRA_PORTS ("path=VID:PID:serial", comma-separated).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace nvs::rc5 {

inline constexpr std::string_view kExtraPortsEnv = "NVS_RC5_EXTRA_PORTS";
inline constexpr std::uint16_t kCh340Vid = 0x1A86;
inline constexpr std::uint16_t kCh340Pid = 0x7523;

// One serial port as the system lists it.
struct SystemPort {
  std::string name;  // device path, /dev/ttyUSB0
  std::optional<std::uint16_t> usb_vid;
  std::optional<std::uint16_t> usb_pid;
  std::optional<std::string> usb_serial;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
};

class PortEnumerator {
 public:
  virtual ~PortEnumerator() = default;
  // Every serial port, or the system's text of the failure.
  virtual Result<std::vector<SystemPort>, std::string> list() const = 0;
};

// libserialport's list followed by the ports of NVS_RC5_EXTRA_PORTS (read at each call).
std::shared_ptr<const PortEnumerator> system_port_enumerator();

// The enumerator every RC-5 operation uses; the system one unless a test replaced it.
std::shared_ptr<const PortEnumerator> current_port_enumerator();
void set_port_enumerator(std::shared_ptr<const PortEnumerator> enumerator);  // null: the system one

// The entries of an NVS_RC5_EXTRA_PORTS value; malformed entries are skipped.
std::vector<SystemPort> parse_extra_ports(std::string_view value);

// A candidate RC-5 port: the CH340 chip of the logger's cable.
struct Rc5PortInfo {
  std::string port_name;
  std::optional<std::string> usb_serial;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  friend bool operator==(const Rc5PortInfo&, const Rc5PortInfo&) = default;
};
void to_json(Json& j, const Rc5PortInfo& port);

// The USB ports of 1A86:7523, sorted by name byte by byte.
std::vector<Rc5PortInfo> filter_candidates(const std::vector<SystemPort>& ports);

}  // namespace nvs::rc5
