// The serial link, the session and the memory read against the simulated RC-5.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "logger/clock_check.h"
#include "logger/discovery.h"
#include "logger/memory_read.h"
#include "logger_fixture.h"

namespace nvs::testing {
namespace {

using namespace std::chrono_literals;
using rc5::Rc5ErrorKind;

// Gives each test its own simulated logger, listed as the only port. With 1001 records the memory
// takes two full pages and a last one with a single record, so both page sizes are met.
class LinkTest : public LoggerTest {
 protected:
  void SetUp() override {
    LoggerTest::SetUp();
    fakes::Rc5SimDevice device;
    device.records = fakes::sim_records(1001);
    sim = std::make_unique<fakes::Rc5Simulator>(device);
    enumerator->set({ch340(sim->port_path(), "SIM1")});
  }
  std::unique_ptr<fakes::Rc5Simulator> sim;
};

TEST_F(LinkTest, ReadsTheWholeMemoryInPagesOf500) {
  auto read = rc5::read_logger_memory(sim->port_path());
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->port_name, sim->port_path());
  const auto& rows = read->memory.rows;
  ASSERT_EQ(rows.size(), 1001u);
  const auto expected = fakes::sim_records(1001);
  EXPECT_DOUBLE_EQ(rows[1000].temperature_celsius, expected[1000] / 10.0);
  // The last row is 1000 intervals of 300 s after the start: 300000 s, or 3 days 11 h 20 min after
  // 2025-01-03 06:00.
  EXPECT_EQ(format_naive_datetime(rows[1000].raw_timestamp), "2025-01-06T17:20:00");
  const auto stats = sim->stats();
  EXPECT_EQ(stats.page_requests, (std::vector<std::uint8_t>{0, 1, 2}));
  // The identity, the header, two full pages of 2 * 500 + 2 bytes, and the last page of 2 * 1 + 2.
  EXPECT_EQ(stats.reply_sizes, (std::vector<std::size_t>{160, 11, 1002, 1002, 4}));

  // The traces: requests in full, the long replies cut, one reset before the header.
  const auto lines = trace_lines();
  const std::string port = sim->port_path();
  EXPECT_EQ(lines.front(), "[RC5-SERIAL] >>> REQ (" + port + ", 5 o): [CC, 00, 06, 00, D2]");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[RC5-SESSION] === RESET SESSION (" + port + ") ==="),
            lines.end());
  // The last page rebuilt by hand from its single record: marker, high byte, low byte and sum. At
  // 4 bytes it is short enough to be traced in full.
  rc5::Bytes last_page{0x55, static_cast<std::uint8_t>(static_cast<std::uint16_t>(expected[1000]) >> 8),
                  static_cast<std::uint8_t>(expected[1000]), 0};
  last_page[3] = rc5::frame_sum(std::span<const std::uint8_t>(last_page).first(3));
  EXPECT_EQ(lines.back(), "[RC5-SERIAL] <<< RESP (" + port + ", 4 o): " + rc5::byte_list(last_page));
  // The trace ends with the reply to page 1, the request for page 2 and its reply, so the third
  // line from the end is the last long reply.
  const std::string long_reply = lines[lines.size() - 3];
  EXPECT_TRUE(long_reply.starts_with("[RC5-SERIAL] <<< RESP (" + port + ", 1002 o): [55, "));
  EXPECT_NE(long_reply.find("] ... [["), std::string::npos);
  EXPECT_TRUE(long_reply.ends_with("]]"));
}

TEST_F(LinkTest, ReadWarningsAndZeroInterval) {
  auto device = sim->device();
  device.work_status = 1;
  device.calibration_tenths = -5;
  device.unit = 19;
  sim->set_device(device);
  auto read = rc5::read_logger_memory(sim->port_path());
  ASSERT_TRUE(read.ok()) << read.error().text();
  std::vector<std::string> kinds;
  for (const auto& w : read->memory.warnings) kinds.emplace_back(rc5::read_warning_kind_name(w.kind));
  // The records and the start agree between identity and header here, so only the three conditions
  // set above give a warning, in the decoder's fixed order.
  EXPECT_EQ(kinds, (std::vector<std::string>{"StillRunning", "CalibrationApplied", "FahrenheitDisplay"}));

  fakes::Rc5SimFaults faults;
  faults.zero_interval = true;
  sim->set_faults(faults);
  read = rc5::read_logger_memory(sim->port_path());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, Rc5ErrorKind::NoInterval);
  // The simulator's counters run on across reads, hence two rounds of pages. They also show that
  // the zero interval is reported only after the whole memory has been fetched.
  EXPECT_EQ(sim->stats().page_requests, (std::vector<std::uint8_t>{0, 1, 2, 0, 1, 2}));
}

TEST_F(LinkTest, FaultyRepliesNameTheirFault) {
  fakes::Rc5SimFaults faults;
  // The reply stops 10 bytes short of the 160 expected, so the link waits until its deadline. The
  // error and the trace both give the two counts.
  faults.truncate_to = 150;
  sim->set_faults(faults);
  auto id = rc5::identify_at(sim->port_path());
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().kind, Rc5ErrorKind::Timeout);
  EXPECT_NE(id.error().text().find("(160 octets attendus, 150 reçus)"), std::string::npos);
  EXPECT_EQ(trace_lines().back(), "[RC5-SERIAL] !!! TIMEOUT (" + sim->port_path() + "): attendus 160, reçus 150");

  // Faults are cleared before the next one is set, so each reply has a single thing wrong and the
  // error can only come from that.
  faults = {};
  faults.first_byte = 0xAA;
  sim->set_faults(faults);
  id = rc5::identify_at(sim->port_path());
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.error().text().find("DevInfo : premier octet 0xAA au lieu de 0x55"), std::string::npos);

  faults = {};
  faults.bad_sum = true;
  sim->set_faults(faults);
  id = rc5::identify_at(sim->port_path());
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().kind, Rc5ErrorKind::BadChecksum);

  // The last case needs a faultless reply: the frame is read and decoded correctly, and it is the
  // model number, 0x2A or 42, that gets it refused.
  sim->set_faults({});
  auto device = sim->device();
  device.model_no = 0x2A;
  sim->set_device(device);
  id = rc5::identify_at(sim->port_path());
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().kind, Rc5ErrorKind::UnsupportedModel);
  EXPECT_NE(id.error().text().find("modèle n° 42, qui n'est pas un RC-5"), std::string::npos);
}

TEST_F(LinkTest, StateSurvivesOpenCloseCycles) {
  {
    // The session lives in its own block so that its port is released at the closing brace.
    // identify_rc5 opens a session of its own and would otherwise have to wait for this one.
    auto session = rc5::open_session(sim->port_path(), rc5::kLongReplyTimeout);
    ASSERT_TRUE(session.ok());
    const auto desc = rc5::write_frame(1, rc5::Command::Description, rc5::padded_text("Combe", 100));
    // These frames get no answer, so success only means that the bytes were written. Whether the
    // logger took them has to be seen from the simulator's counters.
    ASSERT_TRUE(rc5::send_no_reply(*session, desc).ok());
    const auto stop = rc5::write_frame(1, rc5::Command::Stop, {});
    ASSERT_TRUE(rc5::send_no_reply(*session, stop).ok());
  }
  // The frames were taken once the simulator read them; the next session sees them.
  for (int i = 0; i < 100 && sim->stats().write_frames.size() < 2; ++i) std::this_thread::sleep_for(10ms);
  // Spaces around the port name are dropped, and the identity reports the bare path.
  auto id = rc5::identify_rc5(std::string("  ") + sim->port_path() + " ");
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(id->port_name, sim->port_path());
  EXPECT_EQ(id->device.user_info, "Combe");
  const Json j = *id;
  EXPECT_EQ(j["model_label"], "RC-5");
  EXPECT_EQ(j["firmware_label"], "V2.3");
  EXPECT_EQ(j["battery_percent"], 87);
  EXPECT_EQ(j["logger_serial"], "EL12345678");
  EXPECT_EQ(j["rec_count"], 1001);
  EXPECT_EQ(j["work_status_label"], "arrêté");
  // The first trace is the description frame: 33, station 1, command 09 and 00, then 43 6F 6D for
  // "Com". The 105 bytes are 4 before the text, the text field of 100 and the sum.
  EXPECT_TRUE(trace_lines().front().starts_with("[RC5-SERIAL] >>> SEND-NO-RESP (" + sim->port_path() +
                                                ", 105 o): [33, 01, 09, 00, 43, 6F, 6D"));

  // The zone is 0, so the simulator's clock is compared directly with the host's time. A drift of
  // up to 60 s still counts as Aligned, which leaves room for a slow run.
  auto clock = rc5::check_logger_clock(sim->port_path(), 0, UtcInstant{now_utc().time_since_epoch().count(), 0});
  ASSERT_TRUE(clock.ok());
  EXPECT_EQ(clock->check.severity, rc5::ClockSeverity::Aligned);
}

// A single session stays open for the whole test. The simulator's frame count is never reset, so
// the waits below ask for running totals: 2, 3, then 4.
TEST_F(LinkTest, SimulatorTakesStopClockAndParameterFrames) {
  auto device = sim->device();
  device.work_status = 1;
  sim->set_device(device);
  auto session = rc5::open_session(sim->port_path(), rc5::kLongReplyTimeout);
  ASSERT_TRUE(session.ok());
  // Polls for at most about a second, then returns without failing; if a frame never arrived, the
  // checks that follow show it.
  const auto wait_frames = [&](std::size_t n) {
    for (int i = 0; i < 200 && sim->stats().write_frames.size() < n; ++i) std::this_thread::sleep_for(5ms);
  };
  ASSERT_TRUE(rc5::send_no_reply(*session, rc5::write_frame(1, rc5::Command::Stop, {})).ok());
  const auto at = rc5::encode_datetime(*parse_naive_datetime("2030-06-01T08:30:00"));
  ASSERT_TRUE(rc5::send_no_reply(*session, rc5::write_frame(1, rc5::Command::Clock, at)).ok());
  wait_frames(2);
  auto d = rc5::read_rc5_devinfo(*session);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->work_status.kind, rc5::WorkStatus::Kind::Stopped);
  // Stopping leaves the records in memory. They go only with the parameter frame further down.
  EXPECT_EQ(d->rec_count, 1001u);
  ASSERT_TRUE(d->device_clock);
  // The logger's clock runs on from the instant it was given, so a few seconds are allowed for the
  // time between setting and reading it.
  EXPECT_LT(std::abs(d->device_clock->seconds - parse_naive_datetime("2030-06-01T08:30:00")->seconds), 5);

  // Parameters: 10 min, limits 25.0 / -5.5, station 9, the memory erased.
  rc5::DevInfo target = *d;
  target.sample_interval_seconds = 600;
  target.upper_limit_celsius = 25.0;
  target.lower_limit_celsius = -5.5;
  target.station_no = 9;
  // 49 means off, here as for the key tone; the settings read back below show both as false.
  target.stop_button = 49;
  target.start_delay = rc5::encode_start_delay(3);
  target.key_tone = 49;
  target.alarm = 3;
  // Set against `celsius` on purpose: the payload must follow the flag and send 19, Fahrenheit,
  // not the raw unit byte.
  target.unit = 0;
  target.celsius = false;
  target.temperature_calibration = -0.5;
  const rc5::Bytes params = rc5::parameter_payload(target);
  // Twenty bytes: the interval as 0 h 10 min 0 s, the limits in tenths (0x00FA is 250, 0xFFC9 is
  // -55), station, stop button, start delay, key tone, alarm, unit, calibration (0xFB is -5), then
  // six zeros.
  EXPECT_EQ(params, (rc5::Bytes{0, 10, 0, 0x00, 0xFA, 0xFF, 0xC9, 9, 49, 0x11, 49, 3, 19, 0xFB, 0, 0, 0, 0, 0, 0}));
  // Still addressed to station 1, the number the logger has until it takes this frame. From then
  // on it is station 9, which the later frames use.
  ASSERT_TRUE(rc5::send_no_reply(*session, rc5::write_frame(1, rc5::Command::Parameters, params)).ok());
  wait_frames(3);
  d = rc5::read_rc5_devinfo(*session);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->rec_count, 0u);
  EXPECT_EQ(d->station_no, 9);
  const auto settings = rc5::settings_from_devinfo(*d);
  EXPECT_EQ(Json(settings).dump(),
            R"({"sample_interval_seconds":600,"start_delay_half_hours":3,"stop_button_enabled":false,)"
            R"("upper_limit_celsius":25.0,"lower_limit_celsius":-5.5,"fahrenheit":true,"station_no":9,)"
            R"("key_tone_enabled":false,"alarm":3,"temperature_calibration":-0.5})");

  // A logger that keeps running after the stop frame.
  device = sim->device();
  device.work_status = 1;
  sim->set_device(device);
  fakes::Rc5SimFaults faults;
  // The simulator still counts the stop frame but stays in its running state, so the counter alone
  // does not show that a stop worked. The state has to be read again.
  faults.stays_running = true;
  sim->set_faults(faults);
  ASSERT_TRUE(rc5::send_no_reply(*session, rc5::write_frame(9, rc5::Command::Stop, {})).ok());
  wait_frames(4);
  d = rc5::read_rc5_devinfo(*session);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->work_status.kind, rc5::WorkStatus::Kind::Running);
  // All the frames so far were well formed, so the single bad one counted at the end can only be
  // the one altered below.
  EXPECT_EQ(sim->stats().bad_frames, 0u);

  // A frame whose sum is wrong is dropped.
  auto bad = rc5::write_frame(9, rc5::Command::SerialNumber, rc5::padded_text("NOPE", 10));
  bad.back() = static_cast<std::uint8_t>(bad.back() + 1);
  ASSERT_TRUE(rc5::send_no_reply(*session, bad).ok());
  // No wait is needed here: this request follows the bad frame on the same line, so once its reply
  // is in, the simulator has already dealt with that frame.
  d = rc5::read_rc5_devinfo(*session);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->device_number, "EL12345678");
  EXPECT_EQ(sim->stats().bad_frames, 1u);
}

TEST_F(LinkTest, PortHeldByAnotherProgramIsBusyAfterThreeAttempts) {
  const int other = ::open(sim->port_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  // A flock belongs to the open file description, not to the process, so this second descriptor
  // blocks the session just as another program would.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  // Clears what was recorded so far, so that the pauses compared below come from this one call.
  clear_records();
  auto id = rc5::identify_at(sim->port_path());
  ::close(other);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().kind, Rc5ErrorKind::PortBusy);
  // Three attempts have two pauses between them, and none after the last.
  EXPECT_EQ(recorded_sleeps(), (std::vector<std::chrono::milliseconds>{700ms, 700ms}));
  // A failed opening must give its reservation back, or the next attempt on this port would wait
  // for nothing.
  EXPECT_FALSE(rc5::port_reserved(sim->port_path()));
  EXPECT_TRUE(rc5::identify_at(sim->port_path()).ok());
}

TEST_F(LinkTest, VanishedPortAndHangUp) {
  const std::string gone = "/dev/nvs-test-no-such-port";
  clear_records();
  auto id = rc5::identify_at(gone);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().text(), "Le port " + gone + " a disparu — le logger a-t-il été débranché ?");
  // A port that does not exist is reported at once. Only a busy one is worth trying again.
  EXPECT_TRUE(recorded_sleeps().empty());

  auto session = rc5::open_session(sim->port_path(), rc5::kLongReplyTimeout);
  ASSERT_TRUE(session.ok());
  sim->hang_up();
  const auto start = std::chrono::steady_clock::now();
  // The hang-up comes with the session already open, so the failure appears in the exchange and
  // not in the opening.
  auto reply = rc5::transact(*session, rc5::devinfo_request(), 160);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, Rc5ErrorKind::WriteFailed);
  // Not the 5 s reply deadline: the hang-up ends the exchange.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(LinkTest, FailedResetLeavesAClosedSessionThatStillReleases) {
  auto t = rc5::current_timings();
  // Widens the time between the close and the reopening, the window in which the other thread has
  // to take the lock.
  t.close_gap = 300ms;
  rc5::set_timings(t);
  // Opened here but not locked, so it does not keep the session from opening. The lock comes
  // later, from the thread.
  const int other = ::open(sim->port_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  auto session = rc5::open_session(sim->port_path(), rc5::kLongReplyTimeout);
  ASSERT_TRUE(session.ok());
  // Another program takes the port between the close and the reopening of the reset.
  std::thread holder([&] {
    while (trace_lines().empty()) std::this_thread::sleep_for(1ms);
    ::flock(other, LOCK_EX);
  });
  clear_records();
  // The thread waits for a trace, then blocks in flock until the session lets go of the port. The
  // reopening then finds it locked and gives up with PortBusy.
  auto reset = rc5::reset_session(*session);
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that was not joined ends the whole program.
  holder.join();
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error().kind, Rc5ErrorKind::PortBusy);
  // The session object outlives the failed reset but has no open port any more, so each exchange
  // has to fail cleanly instead of using a closed descriptor.
  auto reply = rc5::transact(*session, rc5::devinfo_request(), 160);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message, "session fermée");
  EXPECT_FALSE(rc5::send_no_reply(*session, rc5::devinfo_request()).ok());
  ::close(other);
  // Closing the port does not end the reservation, which is held for as long as the session object
  // lives.
  EXPECT_TRUE(rc5::port_reserved(sim->port_path()));
  { auto ended = std::move(*session); }
  // `ended` took over the session and released the reservation when its block closed.
  EXPECT_FALSE(rc5::port_reserved(sim->port_path()));
}

TEST_F(LinkTest, SecondSessionOnAPortWaitsForTheFirst) {
  // Kept in an optional so that the test can end the first session at a chosen moment, with
  // reset().
  auto first = std::make_optional(rc5::open_session(sim->port_path(), rc5::kLongReplyTimeout));
  ASSERT_TRUE(first->ok());
  std::promise<void> started;
  // launch::async is needed: a deferred call would not start until get(), and wait_for would then
  // return deferred, not timeout.
  auto second = std::async(std::launch::async, [&] {
    started.set_value();
    auto s = rc5::open_session(sim->port_path(), rc5::kLongReplyTimeout);
    return s.ok() ? rc5::read_rc5_devinfo(*s).ok() : false;
  });
  // Waits until the other thread is running, so that the 50 ms are spent on its attempt to open
  // and not on its start.
  started.get_future().wait();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
  first.reset();
  EXPECT_TRUE(second.get());

  // Held past the reservation wait: PortReserve.
  auto t = rc5::current_timings();
  t.reserve_wait = 100ms;
  rc5::set_timings(t);
  auto held = rc5::open_session(sim->port_path(), rc5::kLongReplyTimeout);
  ASSERT_TRUE(held.ok());
  // With the first session still held, this call waits out the 100 ms and fails. PortReserve means
  // held by a session of this program; a lock held by another program gives PortBusy.
  auto refused = rc5::open_session(sim->port_path(), rc5::kLongReplyTimeout);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Rc5ErrorKind::PortReserve);
}

TEST_F(LinkTest, OpeningWaitsForTheGapAfterAnyClose) {
  auto t = rc5::current_timings();
  t.close_gap = 500ms;
  rc5::set_timings(t);
  { auto s = rc5::open_session(sim->port_path(), rc5::kLongReplyTimeout); }
  // Cleared after the first session has closed, so only the wait of the second opening is
  // recorded.
  clear_records();
  { auto s = rc5::open_session(sim->port_path(), rc5::kLongReplyTimeout); }
  const auto sleeps = recorded_sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  // Only what is left of the 500 ms gap is waited for, so the pause is a little shorter than the
  // full gap.
  EXPECT_GT(sleeps[0], 300ms);
  EXPECT_LE(sleeps[0], 500ms);
  // Really lets more than the gap go by, after which an opening has no reason to pause.
  std::this_thread::sleep_for(600ms);
  clear_records();
  { auto s = rc5::open_session(sim->port_path(), rc5::kLongReplyTimeout); }
  EXPECT_TRUE(recorded_sleeps().empty());
}

TEST_F(LinkTest, AccessRefusedNamesTheDialoutGroup) {
  // The process id keeps test runs that happen at the same time from sharing the file.
  const std::string path = "/tmp/nvs-rc5-noaccess-" + std::to_string(::getpid());
  // The file is created with no permissions for anyone. Its creator still gets a descriptor, but a
  // later open by a plain user is refused.
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0000);
  ASSERT_GE(fd, 0);
  ::close(fd);
  enumerator->set({ch340(path)});
  // Root opens any device: the attempt runs in a child that gave up root.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 90 tells a failure to give up root apart from a wrong answer, which gives 91.
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(90);
    auto id = rc5::identify_at(path);
    // A failed EXPECT in the child would stay in the child's copy of the test state, so the
    // verdict travels in the exit code and the parent checks it.
    const bool right = !id.ok() && id.error().kind == Rc5ErrorKind::AccessDenied &&
                       id.error().text().find("groupe « dialout »") != std::string::npos;
    ::_exit(right ? 0 : 91);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::unlink(path.c_str());
  // False if a signal ended the child, in which case the exit code would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nvs::testing
