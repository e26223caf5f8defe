// Candidate ports, the automatic port choice, and the port watcher's events.

#include <algorithm>
#include <condition_variable>
#include <cstdlib>

#include "logger/discovery.h"
#include "logger_fixture.h"

namespace nvs::testing {
namespace {

using namespace std::chrono_literals;

// Runs two simulated devices that differ only by their model number. Events go into a list guarded
// by a mutex, because watch_loop emits them from its own thread while the test reads them.
class WatcherTest : public LoggerTest {
 protected:
  void SetUp() override {
    LoggerTest::SetUp();
    fakes::Rc5SimDevice device;
    device.records = fakes::sim_records(12);
    logger = std::make_unique<fakes::Rc5Simulator>(device);
    // 0x2A is 42, the number quoted in the message for an unsupported model. This device answers
    // like the logger but must not be taken for one.
    device.model_no = 0x2A;
    other = std::make_unique<fakes::Rc5Simulator>(device);
    deps.emit = [this](const Json& payload) {
      std::lock_guard lock(events_mutex);
      events.push_back(payload);
      events_cv.notify_all();
    };
  }

  // Hands over the events and leaves the list empty, so each step of a test sees only what
  // happened since the previous call.
  std::vector<Json> take_events() {
    std::lock_guard lock(events_mutex);
    return std::exchange(events, {});
  }

  std::unique_ptr<fakes::Rc5Simulator> logger;
  std::unique_ptr<fakes::Rc5Simulator> other;
  rc5::WatchDeps deps;
  std::mutex events_mutex;
  std::condition_variable events_cv;
  std::vector<Json> events;
};

// Both USB identifiers must match: the port without any and the one with another product id are
// left out. The order is by bytes and not by number, so COM12 comes before COM3, as '1' sorts
// before '3'.
TEST_F(WatcherTest, CandidatesAreCh340PortsInByteOrder) {
  rc5::SystemPort plain;
  plain.name = "/dev/ttyS0";
  rc5::SystemPort wrong_pid = ch340("/dev/ttyUSB9");
  wrong_pid.usb_pid = 0x7522;
  enumerator->set({ch340("COM3"), plain, ch340("COM12", "S12"), wrong_pid});
  auto listed = rc5::list_candidate_ports();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(Json(*listed).dump(),
            R"([{"port_name":"COM12","usb_serial":"S12","manufacturer":null,"product":null},)"
            R"({"port_name":"COM3","usb_serial":null,"manufacturer":null,"product":null}])");

  enumerator->fail("sysfs illisible");
  auto failed = rc5::list_candidate_ports();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().text().starts_with("Le système n'a pas pu lister les ports USB-série (sysfs illisible)."));
}

TEST_F(WatcherTest, ExtraPortsFromTheEnvironment) {
  // The identifiers are hexadecimal, the serial is optional and blanks around an entry are
  // ignored. Three entries are dropped without stopping the rest: one without '=', one without a
  // name and one whose vendor id is not hexadecimal.
  const auto ports = rc5::parse_extra_ports("/dev/pts/4=1A86:7523:SIM1, /dev/pts/5=0403:6001 ,bad,=1:2,/x=zz:1");
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].name, "/dev/pts/4");
  EXPECT_EQ(ports[0].usb_vid, 0x1A86);
  EXPECT_EQ(ports[0].usb_pid, 0x7523);
  EXPECT_EQ(ports[0].usb_serial, "SIM1");
  EXPECT_EQ(ports[1].usb_pid, 0x6001);
  EXPECT_FALSE(ports[1].usb_serial);
}

TEST_F(WatcherTest, ExtraPortsListedOnlyWhileTheirPathExists) {
  const std::string value = logger->port_path() + "=1A86:7523:SIM1,/dev/nvs-a-missing=1A86:7523:SIM2";
  ::setenv(std::string(rc5::kExtraPortsEnv).c_str(), value.c_str(), 1);
  auto listed = rc5::system_port_enumerator()->list();
  ::unsetenv(std::string(rc5::kExtraPortsEnv).c_str());
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> names;
  for (const auto& p : *listed) names.push_back(p.name);
  // The system list may also hold real ports of the machine running the test, so the names are
  // searched instead of comparing the whole list.
  EXPECT_NE(std::find(names.begin(), names.end(), logger->port_path()), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "/dev/nvs-a-missing"), names.end());
}

TEST_F(WatcherTest, FirstAnsweringCandidateIsChosen) {
  enumerator->set({});
  auto none = rc5::identify_rc5(std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, rc5::Rc5ErrorKind::NoDevice);

  // A missing port and a non-logger fail; the logger answers.
  enumerator->set({ch340(logger->port_path()), ch340("/dev/nvs-a-missing"), ch340(other->port_path())});
  // A blank port name counts as no choice, like nullopt, and starts the automatic search.
  auto chosen = rc5::identify_rc5(std::string("   "));
  ASSERT_TRUE(chosen.ok()) << chosen.error().text();
  EXPECT_EQ(chosen->port_name, logger->port_path());

  // When a candidate answers but is refused, its own error is returned and not NoDevice, so the
  // user learns what is plugged in.
  enumerator->set({ch340(other->port_path())});
  auto refused = rc5::identify_first_candidate();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, rc5::Rc5ErrorKind::UnsupportedModel);
}

// Calls watch_pass directly, without a thread or a delay. The known ports carry the state from one
// pass to the next, so the order of the steps matters.
TEST_F(WatcherTest, PluggedOtherDeviceAndUnplugged) {
  std::atomic<bool> rescan{false};
  rc5::KnownPorts known;
  enumerator->set({ch340(logger->port_path(), "SIM1"), ch340(other->port_path())});
  rc5::watch_pass(known, rescan, deps);
  auto first = take_events();
  ASSERT_EQ(first.size(), 2u);
  // The order of the two events is not assumed: the logger's is found by its port name, and
  // comparing addresses then picks the other. Both references point into first, which must stay
  // alive.
  const Json& rc5_event = first[0]["port"]["port_name"] == logger->port_path() ? first[0] : first[1];
  const Json& other_event = &rc5_event == &first[0] ? first[1] : first[0];
  EXPECT_EQ(rc5_event["kind"], "rc5");
  EXPECT_EQ(rc5_event["port"]["usb_serial"], "SIM1");
  EXPECT_EQ(rc5_event["model_label"], "RC-5");
  EXPECT_EQ(rc5_event["rec_count"], 12);
  EXPECT_EQ(rc5_event["logger_serial"], "EL12345678");
  EXPECT_EQ(rc5_event["device"]["station_no"], 1);
  EXPECT_EQ(other_event["kind"], "autre");
  EXPECT_NE(other_event["message"].get<std::string>().find("modèle n° 42"), std::string::npos);
  EXPECT_EQ(other_event["port_busy"], false);

  // Nothing new: no event and no probe.
  rc5::watch_pass(known, rescan, deps);
  EXPECT_TRUE(take_events().empty());
  // Still the single request of the first pass: a port already known is not opened again.
  EXPECT_EQ(other->stats().devinfo_requests, 1u);
  EXPECT_EQ(logger->stats().devinfo_requests, 1u);

  // A rescan probes both again.
  rescan = true;
  rc5::watch_pass(known, rescan, deps);
  EXPECT_EQ(take_events().size(), 2u);
  EXPECT_EQ(other->stats().devinfo_requests, 2u);
  // The pass clears the flag itself. If it stayed set, each later pass would probe the ports
  // again.
  EXPECT_FALSE(rescan.load());

  // Both unplugged: only the logger is announced.
  enumerator->set({});
  rc5::watch_pass(known, rescan, deps);
  auto gone = take_events();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].dump(), R"({"kind":"debranche","port_name":")" + logger->port_path() + R"("})");
  // The other device is forgotten too, though without an event, so plugging it in again would
  // count as new.
  EXPECT_TRUE(known.empty());
}

TEST_F(WatcherTest, ThreadEmitsPluggedThenUnplugged) {
  deps.period = 20ms;
  StopSignal stop;
  auto rescan = std::make_shared<std::atomic<bool>>(false);
  enumerator->set({ch340(logger->port_path())});
  std::thread watcher([&] { rc5::watch_loop(deps, stop, rescan); });
  // Waits until at least n events have been stored since the last take_events. The predicate also
  // covers an event that arrives before the wait starts, and the 20 s limit turns a blocked
  // watcher into a failure.
  auto wait_for = [&](std::size_t n) {
    std::unique_lock lock(events_mutex);
    return events_cv.wait_for(lock, 20s, [&] { return events.size() >= n; });
  };
  EXPECT_TRUE(wait_for(1));
  enumerator->set({});
  EXPECT_TRUE(wait_for(2));
  stop.request();
  watcher.join();
  const auto seen = take_events();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0]["kind"], "rc5");
  EXPECT_EQ(seen[1]["kind"], "debranche");

  // An hour between two passes: the stop ends the wait, so that its owner can join at once.
  deps.period = std::chrono::hours(1);
  StopSignal second;
  enumerator->set({ch340(logger->port_path())});
  std::thread waiting([&] { rc5::watch_loop(deps, second, rescan); });
  // The first pass runs without waiting for the period, otherwise this event would take an hour.
  // The count starts from zero, as take_events emptied the list above.
  EXPECT_TRUE(wait_for(1));
  second.request();
  waiting.join();
}

TEST_F(WatcherTest, FailedEmissionIsTracedAndTheRestGoesOn) {
  std::atomic<bool> rescan{false};
  rc5::KnownPorts known;
  int calls = 0;
  // The first emission throws and the second must still happen. The pass runs in the test's own
  // thread, so the counter needs no lock.
  deps.emit = [&](const Json&) {
    if (++calls == 1) throw std::runtime_error("page fermée");
  };
  enumerator->set({ch340(logger->port_path()), ch340(other->port_path())});
  rc5::watch_pass(known, rescan, deps);
  EXPECT_EQ(calls, 2);
  const auto lines = trace_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[nvs] événement RC-5 non transmis : page fermée"), lines.end());
}

}  // namespace
}  // namespace nvs::testing
