// The RC-5 commands through `nivaloe-host call`, against a simulated port named in NVS_RC5_EXTRA_PORTS.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json.h"
#include "fakes/rc5_sim.h"
#include "support/sandbox.h"

namespace nvs::testing {
namespace {

struct HostRun {
  int code = -1;
  std::string out;
  std::string err;
};

HostRun run_host(const ScratchDir& dir, const std::string& extra_ports, const std::vector<std::string>& args) {
  std::string cmd = "NVS_RC5_EXTRA_PORTS='" + extra_ports + "' NVS_DATA_DIR='" + (dir.path() / "data").string() +
                    "' '" + std::string(NVS_BINARY_DIR) + "/nivaloe-host' call";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >'" + (dir.path() / "out").string() + "' 2>'" + (dir.path() / "err").string() + "'";
  const int status = std::system(cmd.c_str());
  HostRun run;
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(dir.path() / "out");
  run.err = read_file(dir.path() / "err");
  return run;
}

TEST(Rc5Host, ListsAndIdentifiesASimulatedPort) {
  fakes::Rc5SimDevice device;
  device.records = fakes::sim_records(40);
  device.work_status = 1;
  fakes::Rc5Simulator sim(device);
  ScratchDir dir;
  const std::string extra = sim.port_path() + "=1A86:7523:SIM42";
  HostRun run = run_host(dir, extra, {"list_rc5_ports", "{}", "identify_rc5", R"({"port_name":null})"});
  ASSERT_EQ(run.code, 0) << run.err;
  const auto newline = run.out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const Json ports = Json::parse(run.out.substr(0, newline));
  bool listed = false;
  for (const auto& p : ports) listed = listed || (p["port_name"] == sim.port_path() && p["usb_serial"] == "SIM42");
  EXPECT_TRUE(listed) << ports.dump();
  const Json identity = Json::parse(run.out.substr(newline + 1));
  EXPECT_EQ(identity["port_name"], sim.port_path());
  EXPECT_EQ(identity["model_label"], "RC-5");
  EXPECT_EQ(identity["rec_count"], 40);
  EXPECT_EQ(identity["work_status_label"], "enregistrement en cours");
  EXPECT_EQ(identity["settings"]["station_no"], 1);
  EXPECT_NE(run.err.find("[RC5-SERIAL] >>> REQ (" + sim.port_path() + ", 5 o): [CC, 00, 06, 00, D2]"),
            std::string::npos);

  // A port that is not there: the French text as the error.
  run = run_host(dir, extra, {"identify_rc5", R"({"port_name":"/dev/nvs-test-absent"})"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("Le port /dev/nvs-test-absent a disparu"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace nvs::testing
