// The RC-5 commands through `nivaloe-host call`, against a simulated port named in NVS_RC5_EXTRA_PORTS.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json.h"
#include "fakes/rc5_sim.h"
#include "support/host_call.h"
#include "support/sandbox.h"

namespace nvs::testing {
namespace {

// The RC-5 commands with the simulated ports `extra_ports` listed beside the real ones.
HostRun run_rc5_host(const ScratchDir& dir, const std::string& extra_ports,
                     const std::vector<std::string>& args) {
  // Runs that are given the same ScratchDir share its data directory, so a project created by one
  // run is found by the next. The port list is quoted because it passes through a shell.
  return run_host(dir.path() / "data", args, "NVS_RC5_EXTRA_PORTS=" + shell_quoted(extra_ports));
}

TEST(Rc5Host, ListsAndIdentifiesASimulatedPort) {
  fakes::Rc5SimDevice device;
  device.records = fakes::sim_records(40);
  device.work_status = 1;
  fakes::Rc5Simulator sim(device);
  ScratchDir dir;
  // An extra port is written as its path, an equals sign and three parts separated by colons, the
  // last of which comes back as `usb_serial`.
  const std::string extra = sim.port_path() + "=1A86:7523:SIM42";
  // Arguments go in pairs, a command and its JSON, and are run in order by one process that prints
  // one line of JSON per reply. A null port name leaves the host to find the logger itself.
  HostRun run = run_rc5_host(dir, extra, {"list_rc5_ports", "{}", "identify_rc5", R"({"port_name":null})"});
  ASSERT_EQ(run.code, 0) << run.err;
  const auto newline = run.out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const Json ports = Json::parse(run.out.substr(0, newline));
  bool listed = false;
  // The machine's real ports may be in the list too, so the simulated one is searched for instead
  // of comparing the whole list.
  for (const auto& p : ports) listed = listed || (p["port_name"] == sim.port_path() && p["usb_serial"] == "SIM42");
  EXPECT_TRUE(listed) << ports.dump();
  const Json identity = Json::parse(run.out.substr(newline + 1));
  EXPECT_EQ(identity["port_name"], sim.port_path());
  EXPECT_EQ(identity["model_label"], "RC-5");
  EXPECT_EQ(identity["rec_count"], 40);
  EXPECT_EQ(identity["work_status_label"], "enregistrement en cours");
  EXPECT_EQ(identity["settings"]["station_no"], 1);
  // The traces go to the error output, which keeps the standard output to pure JSON lines.
  EXPECT_NE(run.err.find("[RC5-SERIAL] >>> REQ (" + sim.port_path() + ", 5 o): [CC, 00, 06, 00, D2]"),
            std::string::npos);

  // A port that is not there: the French text as the error.
  run = run_rc5_host(dir, extra, {"identify_rc5", R"({"port_name":"/dev/nvs-test-absent"})"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("Le port /dev/nvs-test-absent a disparu"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace nvs::testing

namespace nvs::testing {
namespace {

// Parses each line that ends with a newline; anything after the last newline is ignored. A command
// that fails prints no reply line, so the result can be shorter than the list of commands.
std::vector<Json> reply_lines(const std::string& out) {
  std::vector<Json> lines;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(Json::parse(out.substr(at, nl - at)));
  return lines;
}

// Creates a project and a point in two short runs, then does all the work on the logger in one
// long run. Reading and import belong to the same process because a reading is kept in memory, and
// the import names none: its `reading_id` is null.
TEST(Rc5Host, ReadImportStopWriteEraseAndExportAsAUserWould) {
  fakes::Rc5SimDevice device;
  device.records = fakes::sim_records(60);
  device.work_status = 1;
  fakes::Rc5Simulator sim(device);
  ScratchDir dir;
  const std::string extra = sim.port_path() + "=1A86:7523:SIM42";
  HostRun run = run_rc5_host(dir, extra, {"create_project", R"({"name":"Essai"})"});
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string project = reply_lines(run.out).at(0)["id"];
  run = run_rc5_host(dir, extra, {"create_point", R"({"payload":{"project_id":")" + project +
                                                      R"(","name":"Combe","latitude":44.9,"longitude":5.4,"category":"Cat1"}})"});
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string point = reply_lines(run.out).at(0)["id"];
  const std::string port = sim.port_path();
  // Two values are chosen to be found again in the bytes sent: an interval of one day and a
  // calibration of -0.5.
  const std::string settings =
      R"({"sample_interval_seconds":86400,"start_delay_half_hours":0,"stop_button_enabled":true,)"
      R"("upper_limit_celsius":25,"lower_limit_celsius":-10,"fahrenheit":false,"station_no":1,)"
      R"("key_tone_enabled":true,"alarm":0,"temperature_calibration":-0.5})";
  // Six commands in the order a user would give them. The spaces around EFFACER show that the
  // confirmation is trimmed before it is compared.
  run = run_rc5_host(dir, extra,
                     {"read_rc5", R"({"port_name":")" + port + R"("})",
                      "import_rc5", R"({"payload":{"point_id":")" + point + R"(","role":"Primary","label":" ","reading_id":null}})",
                      "stop_rc5", R"({"port_name":")" + port + R"("})",
                      "write_rc5", R"({"port_name":")" + port + R"(","request":{"settings":)" + settings +
                                       R"(},"confirmation":"CONFIRMER"})",
                      "reset_rc5", R"({"port_name":")" + port + R"(","confirmation":" EFFACER "})",
                      "build_rc5_export", R"({"reading_id":"inconnu","format":"csv"})"});
  // The code comes from the export, whose reading id does not exist. The five replies counted
  // below show that the commands before it succeeded.
  EXPECT_EQ(run.code, 1);
  const auto replies = reply_lines(run.out);
  ASSERT_EQ(replies.size(), 5u) << run.err;
  EXPECT_EQ(replies[0]["measurement_count"], 60);
  EXPECT_EQ(replies[1]["outcome"], "imported");
  EXPECT_EQ(replies[1]["report"]["imported_count"], 60);
  EXPECT_EQ(replies[2]["work_status"], "arrêté");
  EXPECT_EQ(replies[3]["settings"]["sample_interval_seconds"], 86400);
  EXPECT_EQ(replies[4]["memory_cleared"], true);
  EXPECT_NE(run.err.find("La lecture à exporter n'est plus en mémoire."), std::string::npos);
  const auto frames = sim.stats().write_frames;
  ASSERT_EQ(frames.size(), 3u);  // stop, parameters, parameters (the erase)
  // The payload starts at byte 4 with hours, minutes and seconds: 86400 s is 24 h, or 0x18, 0, 0.
  EXPECT_EQ((std::vector<std::uint8_t>(frames[1].begin() + 4, frames[1].begin() + 7)),
            (std::vector<std::uint8_t>{0x18, 0, 0}));
  // The calibration is byte 13 of the payload, so byte 17 of the frame: -0.5 is -5 tenths, or
  // 0xFB.
  EXPECT_EQ(frames[1][17], 0xFB);

  // Case does matter in the confirmation: lower case is refused.
  run = run_rc5_host(dir, extra,
                     {"reset_rc5", R"({"port_name":")" + port + R"(","confirmation":"effacer"})"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("Confirmation absente ou incorrecte : rien n'a été envoyé au logger"), std::string::npos);
  // The count is still the three frames of the long run, which proves that the refusal came before
  // anything was sent to the logger.
  EXPECT_EQ(sim.stats().write_frames.size(), 3u);
}

}  // namespace
}  // namespace nvs::testing
