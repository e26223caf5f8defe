// nvs_rc5_sim [--records N] [--running] [--paced] [--model N] [--serial TEXT] [--silent]
//             [--fahrenheit] [--calibration TENTHS] [--zero-interval] [--bad-start]
//             [--values TENTHS,TENTHS,...]
// A simulated RC-5 on a pseudo-terminal, served until SIGINT or SIGTERM.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/rc5_sim.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  nvs::fakes::Rc5SimDevice device;
  nvs::fakes::Rc5SimFaults faults;
  // The default spans three pages of 500: two full ones and a last page with a single record.
  std::size_t records = 1001;
  bool paced = false;
  std::vector<std::int16_t> values;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that lacks its value matches no branch below and ends in the unknown-argument exit
    // with status 2.
    const bool has_value = i + 1 < argc;
    if (a == "--records" && has_value) records = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--running") device.work_status = 1;
    else if (a == "--paced") paced = true;
    else if (a == "--model" && has_value) device.model_no = static_cast<std::uint8_t>(std::atoi(argv[++i]));
    else if (a == "--serial" && has_value) device.device_number = argv[++i];
    else if (a == "--silent") faults.silent = true;
    else if (a == "--fahrenheit") device.unit = 19;
    else if (a == "--calibration" && has_value) device.calibration_tenths = static_cast<std::int8_t>(std::atoi(argv[++i]));
    else if (a == "--zero-interval") faults.zero_interval = true;
    else if (a == "--bad-start") faults.bad_start_time = true;
    else if (a == "--values" && has_value) {
      std::istringstream in(argv[++i]);
      // Values are in tenths: "205,-13" gives 20.5 and -1.3. An item that is not a number becomes
      // 0.
      for (std::string v; std::getline(in, v, ',');) values.push_back(static_cast<std::int16_t>(std::atoi(v.c_str())));
    }
    else {
      std::fprintf(stderr, "nvs_rc5_sim: argument inconnu : %s\n", a.c_str());
      return 2;
    }
  }
  // Explicit values override --records. The generated count is capped at 65535 because the
  // protocol carries it in 16 bits.
  device.records = values.empty() ? nvs::fakes::sim_records(records > 65535 ? 65535 : records) : values;
  nvs::fakes::Rc5Simulator sim(device);
  // The simulator's thread is already running, but its port is not printed until the faults and
  // pacing are set.
  sim.set_faults(faults);
  sim.set_paced(paced);
  std::printf("port: %s\nNVS_RC5_EXTRA_PORTS=%s=1A86:7523:%s\n", sim.port_path().c_str(), sim.port_path().c_str(),
              device.device_number.c_str());
  // Output to a pipe is buffered, so without the flush a waiting parent would not see the port.
  std::fflush(stdout);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  while (!g_stop) ::poll(nullptr, 0, 200);
  // Returning destroys the simulator, which joins its thread and closes the terminal.
  return 0;
}
