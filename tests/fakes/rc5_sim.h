#pragma once
// A simulated Elitech RC-5 on a pseudo-terminal. It keeps its device information, memory, clock,
// state and settings across the application's open/close cycles, checks every frame's sum, answers
// every request of the protocol, can pace its answers at the real line rate, and has fault switches.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nvs::fakes {

using SimBytes = std::vector<std::uint8_t>;

struct Rc5SimDevice {
  std::uint8_t station_no = 1;
  std::uint8_t model_no = 50;
  std::uint8_t firmware = 23;
  std::uint32_t interval_seconds = 300;
  std::int16_t upper_tenths = 300;
  std::int16_t lower_tenths = -400;
  std::array<std::uint8_t, 7> last_online{0x07, 0xE9, 1, 2, 10, 0, 0};
  std::uint8_t work_status = 2;  // stopped
  std::array<std::uint8_t, 7> start_time{0x07, 0xE9, 1, 3, 6, 0, 0};  // 2025-01-03 06:00:00
  std::uint8_t stop_button = 19;
  std::uint8_t battery = 87;
  std::int64_t clock_offset_seconds = 0;  // device clock = computer's UTC clock + this
  std::string user_info = "Col Nord";
  std::string device_number = "EL12345678";
  std::uint8_t start_delay = 0;
  std::uint8_t key_tone = 19;
  std::uint8_t alarm = 0;
  std::uint8_t unit = 49;  // 19: Fahrenheit display
  std::int8_t calibration_tenths = 0;
  std::vector<std::int16_t> records;  // tenths of a degree Celsius
};

struct Rc5SimFaults {
  bool silent = false;                        // reads everything, answers nothing
  std::optional<std::size_t> truncate_to;     // every reply cut to this many bytes
  std::optional<std::uint8_t> first_byte;     // every reply starts with this byte
  bool bad_sum = false;                       // every reply's last byte is off by one
  bool stays_running = false;                 // a stop frame changes nothing
  bool zero_interval = false;                 // device information announces 00 00 00
  bool bad_start_time = false;                // both start instants undecodable (07 E9 00 00 00 00 00)
  std::optional<std::uint16_t> header_count;  // data header count other than the memory's
};

// Counters of what the simulator received.
struct Rc5SimStats {
  std::size_t devinfo_requests = 0;
  std::size_t header_requests = 0;
  std::vector<std::uint8_t> page_requests;  // page indexes in order
  std::vector<std::size_t> reply_sizes;     // bytes sent per reply, in order
  std::vector<SimBytes> write_frames;       // stop, parameters, clock, description, serial
  std::size_t bad_frames = 0;               // wrong sum or unknown start
};

// The 160-byte device information the simulator would send now.
SimBytes sim_devinfo_reply(const Rc5SimDevice& device, const Rc5SimFaults& faults);

class Rc5Simulator {
 public:
  explicit Rc5Simulator(Rc5SimDevice device = {});
  ~Rc5Simulator();
  Rc5Simulator(const Rc5Simulator&) = delete;
  Rc5Simulator& operator=(const Rc5Simulator&) = delete;

  // The slave side, e.g. /dev/pts/7: the port name the application opens.
  const std::string& port_path() const { return path_; }

  Rc5SimDevice device() const;
  void set_device(Rc5SimDevice device);
  Rc5SimFaults faults() const;
  void set_faults(Rc5SimFaults faults);
  Rc5SimStats stats() const;
  // Answers at 115 200 baud, 10 bits a byte (each request costs its line time too).
  void set_paced(bool paced);
  // Closes the master side: the application's port hangs up.
  void hang_up();

 private:
  void run();
  void handle(const SimBytes& frame);
  void send(SimBytes reply);

  int master_ = -1;
  int slave_keep_ = -1;  // keeps the terminal alive between the application's sessions
  int wake_[2] = {-1, -1};
  std::string path_;
  mutable std::mutex mutex_;
  Rc5SimDevice device_;
  Rc5SimFaults faults_;
  Rc5SimStats stats_;
  std::atomic<bool> paced_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A memory of `count` plausible values (tenths of °C).
std::vector<std::int16_t> sim_records(std::size_t count);

}  // namespace nvs::fakes
