// The settings write, the stop and the erase: validation before any frame, the frames sent to the
// simulated RC-5, the read-back, and the French change lines.

#include <functional>

#include "logger/maintenance.h"
#include "logger/settings_write.h"
#include "logger_fixture.h"

namespace nvs::testing {
namespace {

using rc5::Rc5ErrorKind;

// Baseline that validate_write accepts, so a table case that changes one field can only be refused
// for that field. Fields not set here keep the defaults of Rc5Settings.
rc5::Rc5Settings valid_settings() {
  rc5::Rc5Settings s;
  s.sample_interval_seconds = 300;
  s.upper_limit_celsius = 30;
  s.lower_limit_celsius = -40;
  s.station_no = 1;
  s.stop_button_enabled = true;
  s.key_tone_enabled = true;
  return s;
}

// One row of the table. The change is applied to a request that already holds valid settings, so
// the lambdas may dereference w.settings. The refusal holds just the reason: the test adds the
// fixed beginning and end of the sentence.
struct ValidationCase {
  const char* name;
  std::function<void(rc5::Rc5Write&)> change;
  const char* refusal;  // nullptr: accepted
};

class WriteValidation : public ::testing::TestWithParam<ValidationCase> {};

// Builds a request from the baseline, applies the change of the row and calls validate_write
// directly. No simulator is involved: validation needs no port.
TEST_P(WriteValidation, RefusesWithTheTextOrAccepts) {
  rc5::Rc5Write w;
  w.settings = valid_settings();
  GetParam().change(w);
  auto checked = rc5::validate_write(w);
  if (!GetParam().refusal) {
    // The streamed error text is evaluated only when the expectation fails, that is when an error
    // exists. The same pattern is used for the other results below.
    EXPECT_TRUE(checked.ok()) << checked.error().text();
  } else {
    // ASSERT and not EXPECT, because the next lines read error(), which only makes sense on a
    // refused request.
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().kind, Rc5ErrorKind::InvalidSetting);
    // Compares the whole sentence, including the promise that nothing was written. The reason is
    // inserted as it is, which is why some reasons start with a capital letter after the colon.
    EXPECT_EQ(checked.error().text(),
              std::string("Réglage refusé : ") + GetParam().refusal + ". Rien n'a été écrit sur le logger.");
  }
}

// Many limits are tested on both sides: 9 s is refused and 10 s accepted, 86400 s accepted and
// 86401 s refused, a calibration of 5.0 accepted and 5.1 refused, 100 characters accepted and 101
// refused. Changing a limit in the validation means changing its pair of rows here.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteValidation,
    ::testing::Values(
        ValidationCase{"interval9", [](auto& w) { w.settings->sample_interval_seconds = 9; },
                       "l'intervalle d'enregistrement doit être compris entre 10 secondes et 24 heures (demandé : 9 s)"},
        ValidationCase{"interval86401", [](auto& w) { w.settings->sample_interval_seconds = 86401; },
                       "l'intervalle d'enregistrement doit être compris entre 10 secondes et 24 heures (demandé : "
                       "86401 s)"},
        ValidationCase{"interval10", [](auto& w) { w.settings->sample_interval_seconds = 10; }, nullptr},
        ValidationCase{"interval86400", [](auto& w) { w.settings->sample_interval_seconds = 86400; }, nullptr},
        ValidationCase{"delay13", [](auto& w) { w.settings->start_delay_half_hours = 13; },
                       "le délai de démarrage ne peut pas dépasser 6 heures"},
        ValidationCase{"upper95.5", [](auto& w) { w.settings->upper_limit_celsius = 95.5; },
                       "la limite haute doit être comprise entre -40 °C et 90 °C (demandée : 95.5 °C)"},
        ValidationCase{"limits4tenths",
                       [](auto& w) {
                         // 5.0 - 4.6 leaves 0.4 °C between the limits, just under the required 0.5
                         // °C.
                         w.settings->upper_limit_celsius = 5.0;
                         w.settings->lower_limit_celsius = 4.6;
                       },
                       "la limite haute (5 °C) doit dépasser la limite basse (4.6 °C) d'au moins 0,5 °C"},
        ValidationCase{"limits5tenths",
                       [](auto& w) {
                         // 5.0 - 4.5 is exactly 0.5 °C: the minimum gap is itself accepted.
                         w.settings->upper_limit_celsius = 5.0;
                         w.settings->lower_limit_celsius = 4.5;
                       },
                       nullptr},
        ValidationCase{"station255", [](auto& w) { w.settings->station_no = 255; },
                       "l'adresse doit être comprise entre 1 et 254 (demandée : 255)"},
        ValidationCase{"alarm3", [](auto& w) { w.settings->alarm = 3; }, nullptr},
        ValidationCase{"alarm5", [](auto& w) { w.settings->alarm = 5; },
                       "l'alarme sonore ne connaît que les valeurs 0, 3 et 10 (demandée : 5)"},
        ValidationCase{"calibration5", [](auto& w) { w.settings->temperature_calibration = 5.0; }, nullptr},
        ValidationCase{"calibrationMinus5", [](auto& w) { w.settings->temperature_calibration = -5.0; }, nullptr},
        ValidationCase{"calibration5.1", [](auto& w) { w.settings->temperature_calibration = 5.1; },
                       "la correction de température doit rester entre \u22125,0 °C et +5,0 °C (demandée : 5.1 °C)"},
        ValidationCase{"serial10", [](auto& w) { w.device_number = "AB12345678"; }, nullptr},
        ValidationCase{"serialHyphen", [](auto& w) { w.device_number = "AB-12"; },
                       "le numéro de série ne peut contenir que des lettres sans accent et des chiffres"},
        ValidationCase{"serialBlank", [](auto& w) { w.device_number = "   "; },
                       "le numéro de série ne peut contenir que des lettres sans accent et des chiffres"},
        ValidationCase{"serial11", [](auto& w) { w.device_number = "AB123456789"; },
                       "Le numéro de série est limité à 10 caractères (11 saisis)"},
        ValidationCase{"descriptionDegree", [](auto& w) { w.user_info = "Abri 2 °C"; },
                       "Le champ description ne peut contenir que des lettres sans accent, des chiffres, des espaces "
                       "et la ponctuation courante (caractère refusé : « ° »)"},
        ValidationCase{"description100", [](auto& w) { w.user_info = std::string(100, 'x'); }, nullptr},
        ValidationCase{"description101", [](auto& w) { w.user_info = std::string(101, 'x'); },
                       "Le champ description est limité à 100 caractères (101 saisis)"},
        ValidationCase{"offset86401", [](auto& w) { w.clock_timezone_offset_seconds = -86401; },
                       "le décalage horaire du logger doit rester entre -86400 et 86400 secondes (demandé : -86401 s)"},
        ValidationCase{"offset86400", [](auto& w) { w.clock_timezone_offset_seconds = 86400; }, nullptr}),
    [](const auto& param_info) {
      // GoogleTest allows only letters, digits and underscores in these names, so "upper95.5"
      // becomes "upper95_5". Names must remain unique after the replacement. The cast to unsigned
      // char is needed because isalnum is undefined for negative char values.
      std::string n;
      for (char c : std::string(param_info.param.name)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

// An unknown key such as "extra" is ignored. Description and clock alone need no confirmation,
// while an erase, a new device number or a settings object each do.
TEST(WriteRequest, ReadsTheRequestObjectAndItsConfirmationNeed) {
  auto w = rc5::deserialize_rc5_write(Json::parse(R"({"user_info":"x","clock_timezone_offset_seconds":3600,"extra":1})"));
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_FALSE(rc5::write_needs_confirmation(*w));
  EXPECT_EQ(w->clock_timezone_offset_seconds, 3600);
  w = rc5::deserialize_rc5_write(Json::parse(R"({"erase":true})"));
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(rc5::write_needs_confirmation(*w));
  w = rc5::deserialize_rc5_write(Json::parse(R"({"device_number":"A1"})"));
  EXPECT_TRUE(rc5::write_needs_confirmation(*w));

  // Serialises the baseline, so this also checks that the JSON written for Rc5Settings has the
  // field names the reader expects.
  const Json settings = Json(valid_settings());
  w = rc5::deserialize_rc5_write(Json{{"settings", settings}});
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_TRUE(rc5::write_needs_confirmation(*w));
  // A settings object must be complete: a missing alarm is an error and is not replaced by a
  // default.
  Json partial = settings;
  partial.erase("alarm");
  EXPECT_EQ(rc5::deserialize_rc5_write(Json{{"settings", partial}}).error(), "missing field `alarm`");
  partial = settings;
  // 256 does not fit in a byte, so reading the JSON already fails. 255 would fit, and it is
  // validate_write that refuses it, as the station255 row shows.
  partial["station_no"] = 256;
  EXPECT_EQ(rc5::deserialize_rc5_write(Json{{"settings", partial}}).error(),
            "invalid value: integer `256`, expected u8");
}

// Compares two DevInfo values without any device. The lines come out in a fixed order that does
// not depend on the order of the assignments below, and the interface shows them as they stand, so
// wording and order are both checked.
TEST(ParameterChanges, OneLinePerDifferenceInOrder) {
  rc5::DevInfo from;
  from.sample_interval_seconds = 300;
  from.upper_limit_celsius = 30;
  from.lower_limit_celsius = -10.5;
  from.station_no = 1;
  from.stop_button = 19;
  from.key_tone = 19;
  from.device_number = "EL1";
  // Identical states must give an empty list, which ClearMemoryStopsFirstAndKeepsTheSettings
  // relies on as well.
  EXPECT_TRUE(rc5::describe_parameter_changes(from, from).empty());
  rc5::DevInfo to = from;
  to.sample_interval_seconds = 600;
  // Limits are compared as shown, to one decimal: -10.54 and -10.5 are both -10.5, so no threshold
  // line is expected.
  to.lower_limit_celsius = -10.54;  // same tenths: no line
  to.temperature_calibration = -0.5;
  to.station_no = 2;
  // A device number that is absent on one side is shown as a dash.
  to.device_number.reset();
  to.celsius = false;
  // The raw button bytes are read as on or off: 19 gives "activé", while 49 here and 0 for the key
  // tone give "désactivé".
  to.stop_button = 49;
  // The delay is kept as the raw byte of the logger. 0x11 is shown as "1 h 30", the same byte that
  // a request for three half hours puts in the parameter frame further down.
  to.start_delay = 0x11;
  to.key_tone = 0;
  to.alarm = 10;
  EXPECT_EQ(rc5::describe_parameter_changes(from, to),
            (std::vector<std::string>{"cadence d'enregistrement : 5 min → 10 min", "correction interne : +0.0 °C → -0.5 °C",
                                      "adresse : 1 → 2", "numéro de série : EL1 → —", "unité d'affichage (°C / °F)",
                                      "bouton d'arrêt : activé → désactivé", "délai de démarrage : aucun → 1 h 30",
                                      "tonalité des boutons : activé → désactivé",
                                      "alarme sonore : code 0 → code 10"}));
  // Changing one of the two limits gives a single line that shows both of them, before and after.
  to = from;
  to.upper_limit_celsius = 25;
  EXPECT_EQ(rc5::describe_parameter_changes(from, to),
            (std::vector<std::string>{"seuils d'alarme : -10.5 / 30 °C → -10.5 / 25 °C"}));
  // The label takes a number of half hours and not the raw byte: 1 gives 30 min and 12 gives 6 h,
  // the longest delay that validation accepts.
  EXPECT_EQ(rc5::start_delay_label(1), "30 min");
  EXPECT_EQ(rc5::start_delay_label(12), "6 h");
}

// Gives each test its own simulated logger, recording and holding 120 records. The code under test
// opens sim->port_path() like a serial port, and the tests then look at the frames the simulator
// received and at its final state.
class WriteTest : public LoggerTest {
 protected:
  void SetUp() override {
    LoggerTest::SetUp();
    fakes::Rc5SimDevice device;
    // A count other than zero lets the tests tell an emptied memory from an untouched one.
    device.records = fakes::sim_records(120);
    device.work_status = 1;  // running
    sim = std::make_unique<fakes::Rc5Simulator>(device);
  }
  // Returns the command byte, at index 2, of each write frame in the order received. Reads of the
  // device information do not appear here, as the simulator counts them in devinfo_requests.
  std::vector<std::uint8_t> frame_commands() {
    std::vector<std::uint8_t> out;
    for (const auto& f : sim->stats().write_frames) out.push_back(f[2]);
    return out;
  }
  std::unique_ptr<fakes::Rc5Simulator> sim;
};

// One invalid field refuses the whole request: the valid description is not sent either.
TEST_F(WriteTest, InvalidSettingSendsNoFrame) {
  rc5::Rc5Write w;
  w.settings = valid_settings();
  w.settings->sample_interval_seconds = 9;
  w.user_info = "ok";
  auto written = rc5::write_logger(sim->port_path(), w);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, Rc5ErrorKind::InvalidSetting);
  EXPECT_TRUE(sim->stats().write_frames.empty());
  // Not even a read reached the logger, so validation comes before the first exchange on the port.
  EXPECT_EQ(sim->stats().devinfo_requests, 0u);
  EXPECT_EQ(sim->device().records.size(), 120u);
}

TEST_F(WriteTest, SettingsOnARunningLoggerStopThenWriteAndEmptyTheMemory) {
  rc5::Rc5Write w;
  w.settings = valid_settings();
  w.settings->sample_interval_seconds = 86400;
  w.settings->temperature_calibration = -0.5;
  w.settings->start_delay_half_hours = 3;
  w.device_number = "NEW42";  // sent before the parameters: not a mismatch afterwards
  auto written = rc5::write_logger(sim->port_path(), w);
  ASSERT_TRUE(written.ok()) << written.error().text();
  // The order matters: stop (0x08) first, then the device number (0x0B), then the parameters
  // (0x05), whose write empties the memory.
  EXPECT_EQ(frame_commands(), (std::vector<std::uint8_t>{0x08, 0x0B, 0x05}));
  const auto params = sim->stats().write_frames.back();
  // Four bytes of header, 20 of parameters and one at the end. The indexes below count from the
  // start of the frame, so they are 4 higher than in parameter_payload.
  ASSERT_EQ(params.size(), 25u);
  // The interval is sent as hours, minutes and seconds: 86400 s is 24 h, hence 0x18, 0, 0.
  EXPECT_EQ((std::vector<std::uint8_t>(params.begin() + 4, params.begin() + 7)), (std::vector<std::uint8_t>{0x18, 0, 0}));
  EXPECT_EQ(params[13], 0x11);
  // The correction is sent in tenths of a degree as a signed byte: -0.5 °C is -5, which is 0xFB in
  // two's complement.
  EXPECT_EQ(params[17], 0xFB);
  const auto& r = written->result;
  EXPECT_TRUE(r.recording_stopped);
  // The state before is read ahead of the stop and the writes, so it still counts the 120 records
  // that the write then removes.
  EXPECT_EQ(r.before.rec_count, 120);
  EXPECT_EQ(r.after.rec_count, 0);
  EXPECT_FALSE(r.clock.has_value());
  EXPECT_TRUE(r.mismatches.empty()) << r.mismatches.front();
  EXPECT_EQ(r.after.device_number, "NEW42");
}

// The simulator receives the stop but goes on recording. The write must end there, since sending
// the parameters would empty the memory of a logger that is still recording.
TEST_F(WriteTest, LoggerThatKeepsRunningGivesStopNotAppliedAndNothingElse) {
  fakes::Rc5SimFaults faults;
  faults.stays_running = true;
  sim->set_faults(faults);
  rc5::Rc5Write w;
  w.settings = valid_settings();
  auto written = rc5::write_logger(sim->port_path(), w);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, Rc5ErrorKind::StopNotApplied);
  EXPECT_NE(written.error().text().find("l'état « enregistrement en cours »"), std::string::npos);
  // The stop is the only frame: neither a second try nor the parameters follow it.
  EXPECT_EQ(frame_commands(), (std::vector<std::uint8_t>{0x08}));
  EXPECT_EQ(sim->device().records.size(), 120u);
}

TEST_F(WriteTest, ClockAndDescriptionOnARunningLoggerLeaveTheMemory) {
  auto device = sim->device();
  // The logger clock starts 500 s behind. The request below asks for a time zone 3600 s ahead, so
  // the drift before the write is measured against that target: -500 - 3600 = -4100 s.
  device.clock_offset_seconds = -500;
  sim->set_device(device);
  rc5::Rc5Write w;
  w.clock_timezone_offset_seconds = 3600;
  w.user_info = "  Abri sud ";
  auto written = rc5::write_logger(sim->port_path(), w);
  ASSERT_TRUE(written.ok()) << written.error().text();
  // Clock (0x07) and description (0x09) are written without a stop, so the recording goes on and
  // the 120 records stay.
  EXPECT_EQ(frame_commands(), (std::vector<std::uint8_t>{0x07, 0x09}));
  const auto& r = written->result;
  EXPECT_FALSE(r.recording_stopped);
  ASSERT_TRUE(r.clock.has_value());
  ASSERT_TRUE(r.clock->drift_before_seconds.has_value());
  // The margin of 2 s covers the time that passes between reading the two clocks and the rounding
  // to whole seconds.
  EXPECT_NEAR(static_cast<double>(*r.clock->drift_before_seconds), -4100, 2);
  ASSERT_TRUE(r.clock->drift_after_seconds.has_value());
  EXPECT_LE(std::abs(*r.clock->drift_after_seconds), 2);
  EXPECT_TRUE(r.mismatches.empty());
  // The blanks around the description are removed before sending. The read-back is compared with
  // the trimmed text, otherwise a mismatch would be reported.
  EXPECT_EQ(r.after.user_info, "Abri sud");
  EXPECT_EQ(r.after.rec_count, 120);
  EXPECT_EQ(sim->device().work_status, 1);
}

// Settings read from a logger and sent back with one change must leave the other bytes as they
// were, even values this program would not choose itself.
TEST_F(WriteTest, OnlyTheUnitByteChangesWithFahrenheit) {
  auto device = sim->device();
  device.work_status = 2;
  device.start_delay = 0x60;
  device.stop_button = 7;  // an odd byte that means "not enabled": sent back as read
  sim->set_device(device);
  // A request with no field set is accepted and still returns the state read from the logger,
  // which serves here as the reference.
  rc5::Rc5Write read_only;
  auto before = rc5::write_logger(sim->port_path(), read_only);
  ASSERT_TRUE(before.ok()) << before.error().text();
  rc5::Rc5Write w;
  w.settings = rc5::settings_from_devinfo(before->result.after);
  w.settings->fahrenheit = true;
  auto written = rc5::write_logger(sim->port_path(), w);
  ASSERT_TRUE(written.ok()) << written.error().text();
  // The expected bytes come from the state read before the change, so the stop button byte 7 is
  // expected back as 7 and not as one of the usual on or off values.
  rc5::Bytes expected = rc5::parameter_payload(before->result.after);
  // Index 12 of the payload is byte 16 of the frame, the unit byte, just before the correction at
  // byte 17. 19 selects Fahrenheit.
  expected[12] = 19;
  const auto frame = sim->stats().write_frames.back();
  EXPECT_EQ(rc5::Bytes(frame.begin() + 4, frame.begin() + 24), expected);
  EXPECT_EQ(written->result.mismatches, std::vector<std::string>{});
}

// Goes through three stops on the same simulator: while running, when already stopped, and with a
// logger that ignores the command. The frames add up from one stop to the next.
TEST_F(WriteTest, StopRecordingTracesItsStepsAndKeepsTheRecords) {
  auto stopped = rc5::stop_recording(sim->port_path());
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  EXPECT_EQ(stopped->devinfo.work_status.kind, rc5::WorkStatus::Kind::Stopped);
  EXPECT_EQ(stopped->devinfo.rec_count, 120);
  EXPECT_EQ(frame_commands(), (std::vector<std::uint8_t>{0x08}));

  // Stopped already: the frame is still sent and the answer is the same state.
  stopped = rc5::stop_recording(sim->port_path());
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(frame_commands().size(), 2u);

  // The earlier stops left the simulator stopped, so it is put back to running before the fault is
  // set. Otherwise there would be no running state for the fault to keep.
  auto device = sim->device();
  device.work_status = 1;
  sim->set_device(device);
  fakes::Rc5SimFaults faults;
  faults.stays_running = true;
  sim->set_faults(faults);
  // Drops the lines traced by the first two stops, so that only the failing one is compared below.
  clear_records();
  stopped = rc5::stop_recording(sim->port_path());
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, Rc5ErrorKind::StopNotApplied);
  std::vector<std::string> stop_lines;
  for (const auto& l : trace_lines())
    if (l.starts_with("[RC5-STOP]")) stop_lines.push_back(l);
  // The trace shows the state read before and after the command. When the second reading still
  // says Running, the failure line closes the sequence.
  EXPECT_EQ(stop_lines,
            (std::vector<std::string>{
                "[RC5-STOP] == Début stop_recording ==",
                "[RC5-STOP] 1. Avant arrêt : model_no=50, station_no=1, work_status=Running (enregistrement en cours), "
                "rec_count=120",
                "[RC5-STOP] 2. Envoi CMD_STOP (station=1)...",
                "[RC5-STOP] 3. Relecture DevInfo pour vérifier le passage à Stopped...",
                "[RC5-STOP] 4. Après arrêt : work_status=Running (enregistrement en cours), rec_count=120",
                "[RC5-STOP] !!! Arrêt non appliqué : état Running"}));
}

TEST_F(WriteTest, ClearMemoryStopsFirstAndKeepsTheSettings) {
  auto cleared = rc5::clear_memory_at(sim->port_path(), std::nullopt);
  ASSERT_TRUE(cleared.ok()) << cleared.error().text();
  // The erase has no command of its own here: after the stop, the current parameters are sent
  // again with 0x05, and that write empties the memory.
  EXPECT_EQ(frame_commands(), (std::vector<std::uint8_t>{0x08, 0x05}));
  EXPECT_TRUE(cleared->write.recording_stopped);
  EXPECT_FALSE(cleared->write.clock.has_value());
  EXPECT_EQ(cleared->write.after.rec_count, 0);
  // The parameters sent are those just read, so the comparison of before and after finds no
  // difference.
  EXPECT_TRUE(cleared->changed_parameters.empty());
  EXPECT_EQ(cleared->port_name, sim->port_path());
}

}  // namespace
}  // namespace nvs::testing
