// The RC-5 commands through the dispatcher against simulated loggers: the reading cache, the
// import, the typed confirmations, stop, erase, settings write, clock check and export.

#include "app/dispatcher_fixture.h"
#include "fakes/rc5_sim.h"
#include "logger/reading.h"
#include "logger/session.h"

namespace nvs::testing {
namespace {

const std::string kNotConfirmed =
    "Confirmation absente ou incorrecte : rien n'a été envoyé au logger, et sa mémoire est intacte. Recopiez le mot "
    "demandé, en majuscules.";

// The two simulated loggers differ in row count (40 against 25) and in serial, so a result shows
// which device it came from. Only com4 starts with work status 1, the state in which the commands
// report a running recording that has to be stopped.
class Rc5Commands : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    rc5::Rc5Timings t;
    // No gap is needed between closing and reopening a simulated port, so the many commands in one
    // test follow each other without a wait.
    t.close_gap = std::chrono::milliseconds(0);
    t.reserve_wait = std::chrono::milliseconds(3000);
    rc5::set_timings(t);
    rc5::set_trace_sink([](std::string_view) {});
    fakes::Rc5SimDevice four;
    four.records = fakes::sim_records(40);
    four.work_status = 1;
    com4 = std::make_unique<fakes::Rc5Simulator>(four);
    fakes::Rc5SimDevice seven;
    seven.records = fakes::sim_records(25);
    seven.device_number = "EL77";
    com7 = std::make_unique<fakes::Rc5Simulator>(seven);
  }
  void TearDown() override {
    rc5::set_timings({});
    rc5::set_trace_sink(nullptr);
  }

  Json read(const fakes::Rc5Simulator& sim) { return ok("read_rc5", R"({"port_name":)" + q(sim.port_path()) + "}"); }
  // Copies the ids under the state's mutex, so the comparison runs without the lock. The order is
  // that of the container, which is keyed by port, so tests holding two readings search for an id
  // or check the size instead of comparing the whole list.
  std::vector<std::string> kept_ids() {
    std::lock_guard lock(state->rc5_reading.mutex);
    std::vector<std::string> ids;
    for (const auto& [port, r] : state->rc5_reading.value) ids.push_back(r->reading_id);
    return ids;
  }
  // The project has to exist first, because the point's payload refers to it by id. The returned
  // point id is what the imports attach their series to.
  std::string make_point() {
    const std::string project = ok("create_project", R"({"name":"Vercors"})")["id"];
    return ok("create_point", R"({"payload":{"project_id":)" + q(project) +
                                  R"(,"name":"Combe","latitude":44.9,"longitude":5.4,"category":"Cat1"}})")["id"];
  }

  std::unique_ptr<fakes::Rc5Simulator> com4;
  std::unique_ptr<fakes::Rc5Simulator> com7;
};

TEST_F(Rc5Commands, ReadKeepsOneReadingPerPortAndAFailedReadKeepsThePrevious) {
  const Json first = read(*com4);
  EXPECT_EQ(first["port_name"], com4->port_path());
  EXPECT_EQ(first["measurement_count"], 40);
  const std::string id1 = first["reading_id"];
  // A random UUID in text form has 36 characters, and its version digit stands after eight digits,
  // a dash, four digits and another dash, hence index 14.
  EXPECT_EQ(id1.size(), 36u);
  EXPECT_EQ(id1[14], '4');
  const std::string id2 = read(*com4)["reading_id"];
  EXPECT_NE(id1, id2);
  EXPECT_EQ(kept_ids(), std::vector<std::string>{id2});
  // The second read of the same port replaced the first reading, so the old id must be refused,
  // not silently answered with the newer data.
  EXPECT_EQ(refused("build_rc5_export", R"({"reading_id":)" + q(id1) + R"(,"format":"csv"})"),
            "La lecture à exporter n'est plus en mémoire. Relisez le logger, puis réessayez l'export.");

  const std::string id7 = read(*com7)["reading_id"];
  EXPECT_EQ(kept_ids().size(), 2u);

  // With a zero interval no timestamp can be derived from a row's position, so the read fails
  // after the logger has answered. The entry for that port must be replaced only on success: both
  // id2 and the reading of the other port have to survive.
  fakes::Rc5SimFaults faults;
  faults.zero_interval = true;
  com4->set_faults(faults);
  EXPECT_EQ(refused("read_rc5", R"({"port_name":)" + q(com4->port_path()) + "}"),
            "Le logger annonce un intervalle d'enregistrement nul : les horodatages ne peuvent pas être reconstruits.");
  auto ids = kept_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), id2), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), id7), ids.end());
}

TEST_F(Rc5Commands, ImportTakesTheKeptReadingElseReadsThePortAgain) {
  const std::string point = make_point();
  const std::string id4 = read(*com4)["reading_id"];
  const std::size_t com7_requests = com7->stats().devinfo_requests;
  // The payload deliberately names two sources: the kept reading of COM4 and the port of COM7. The
  // imported count, 40 or 25, then tells which one was used. The blank label makes the import
  // build its own from the port and the serial, as the series list checks further down.
  const std::string payload = R"({"payload":{"point_id":)" + q(point) + R"(,"content":"","file_name":null,)" +
                              R"("role":"Primary","label":"  ","reading_id":)" + q(id4) + R"(,"port_name":)" +
                              q(com7->port_path()) + "}}";
  const Json first = ok("import_rc5", payload);
  ASSERT_EQ(first["outcome"], "imported") << first.dump();
  EXPECT_EQ(first["report"]["imported_count"], 40);
  EXPECT_EQ(first["report"]["source_type"], "ElitechDirect");
  EXPECT_EQ(first["report"]["logger_serial"], "EL12345678");
  EXPECT_EQ(first["report"]["sample_interval_seconds"], 300);
  // An unchanged request counter proves that COM7 was not contacted while the kept reading could
  // serve. The import also consumes that reading, which is why the same payload takes the other
  // path next time.
  EXPECT_EQ(com7->stats().devinfo_requests, com7_requests);
  EXPECT_TRUE(kept_ids().empty());

  // The same payload again: the reading is gone, COM7 is read and imported.
  const Json second = ok("import_rc5", payload);
  ASSERT_EQ(second["outcome"], "imported") << second.dump();
  EXPECT_EQ(second["report"]["imported_count"], 25);
  EXPECT_GT(com7->stats().devinfo_requests, com7_requests);

  const Json series = ok("list_series", R"({"point_id":)" + q(point) + "}");
  std::vector<std::string> labels;
  for (const auto& s : series) labels.push_back(s["label"]);
  std::sort(labels.begin(), labels.end());
  // Sorted as well: the two pseudo-terminal numbers may not sort in the order of the ports.
  std::vector<std::string> expected = {"Lecture directe RC-5 — " + com4->port_path() + ", n° EL12345678",
                                       "Lecture directe RC-5 — " + com7->port_path() + ", n° EL77"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(labels, expected);

  // The same rows once more: the duplicate question, not a second series.
  const Json dup = ok("import_rc5", payload);
  // The second import left no kept reading either, so COM7 is read once more and yields the same
  // 25 rows. Rows already stored for the point lead to a question for the user instead of an
  // import.
  EXPECT_EQ(dup["outcome"], "duplicate_suspected") << dup.dump();
}

TEST_F(Rc5Commands, ResetNeedsTheWordAndStopsARunningLoggerFirst) {
  const std::string port = q(com4->port_path());
  const std::string id = read(*com4)["reading_id"];
  const std::size_t requests = com4->stats().devinfo_requests;
  // The word is case-sensitive. The three checks after this one show that a refusal comes before
  // any contact: no frame written, no device information requested, and the kept reading still
  // there.
  EXPECT_EQ(refused("reset_rc5", R"({"port_name":)" + port + R"(,"confirmation":"effacer"})"), kNotConfirmed);
  EXPECT_TRUE(com4->stats().write_frames.empty());
  EXPECT_EQ(com4->stats().devinfo_requests, requests);
  EXPECT_EQ(kept_ids(), std::vector<std::string>{id});

  // Here the word is right but the offset is out of range (90000 is above 86400). The bound must
  // be checked before the erase begins, otherwise the memory would be lost while the command
  // reports a refusal.
  EXPECT_EQ(refused("reset_rc5", R"({"port_name":)" + port +
                                     R"(,"confirmation":"EFFACER","timezone_offset_seconds":90000})"),
            "Réglage refusé : le décalage horaire du logger doit rester entre -86400 et 86400 secondes (demandé : "
            "90000 s). Rien n'a été écrit sur le logger.");
  EXPECT_EQ(com4->stats().devinfo_requests, requests);

  // Spaces around the word are tolerated, unlike a change of case.
  const Json r = ok("reset_rc5", R"({"port_name":)" + port + R"(,"confirmation":" EFFACER "})");
  EXPECT_EQ(r["records_erased"], 40);
  EXPECT_EQ(r["memory_cleared"], true);
  EXPECT_EQ(r["parameters_preserved"], true);
  EXPECT_EQ(r["recording_stopped"], true);
  // This request gives no time zone offset, so the clock is left alone and its report is null.
  EXPECT_TRUE(r["clock"].is_null());
  EXPECT_EQ(r["message"],
            "Le logger enregistrait : il a été arrêté avant l'effacement. Mémoire du logger effacée : 40 mesure(s) "
            "supprimées de l'appareil. Ses réglages sont inchangés (cadence 5 min, seuils -40 / 30 °C). Pour démarrer "
            "une nouvelle campagne, maintenez le bouton ▶ du logger environ 5 secondes. Les données déjà importées "
            "dans l'application ne sont pas concernées.");
  // A successful erase drops the kept reading for that port, even though nothing was imported from
  // it.
  EXPECT_TRUE(kept_ids().empty());
  EXPECT_TRUE(com4->device().records.empty());
}

TEST_F(Rc5Commands, WriteChecksItsWordAndForgetsTheReadingOnlyWhenTheMemoryShrinks) {
  const std::string port = q(com4->port_path());
  const std::string id = read(*com4)["reading_id"];
  // Both requests need a word: the first gives none, the second gives it in lower case. The
  // harmless user_info next to the erase does not let the first one through.
  EXPECT_EQ(refused("write_rc5", R"({"port_name":)" + port + R"(,"request":{"erase":true,"user_info":"a"}})"),
            kNotConfirmed);
  EXPECT_EQ(refused("write_rc5", R"({"port_name":)" + port + R"(,"request":{"device_number":"A1"},"confirmation":"confirmer"})"),
            kNotConfirmed);
  EXPECT_TRUE(com4->stats().write_frames.empty());

  // User text and clock go through without a confirmation because they leave the records in place.
  // The kept reading still matches the device, so its id must remain.
  Json w = ok("write_rc5", R"({"port_name":)" + port +
                               R"(,"request":{"user_info":"Abri","clock_timezone_offset_seconds":3600}})");
  EXPECT_EQ(w["message"], "Le logger est à l'heure.");
  EXPECT_EQ(w["memory_cleared"], false);
  EXPECT_EQ(w["report"]["after"]["user_info"], "Abri");
  EXPECT_EQ(kept_ids(), std::vector<std::string>{id});

  const std::string settings =
      R"({"sample_interval_seconds":600,"start_delay_half_hours":0,"stop_button_enabled":true,)"
      R"("upper_limit_celsius":25,"lower_limit_celsius":-10,"fahrenheit":false,"station_no":1,)"
      R"("key_tone_enabled":true,"alarm":0,"temperature_calibration":0})";
  // Writing the settings block empties the memory, so it needs the word. The logger was running,
  // so it is stopped first, its 40 records are counted in the message, and the kept reading is
  // forgotten.
  w = ok("write_rc5", R"({"port_name":)" + port + R"(,"request":{"settings":)" + settings +
                          R"(},"confirmation":"CONFIRMER"})");
  EXPECT_EQ(w["memory_cleared"], true);
  EXPECT_EQ(w["settings"]["sample_interval_seconds"], 600);
  EXPECT_EQ(w["report"]["recording_stopped"], true);
  EXPECT_EQ(w["work_status_label"], "jamais démarré");
  EXPECT_EQ(w["message"],
            "Les réglages sont écrits et la mémoire est vidée (40 mesure(s) effacées de l'appareil), l'enregistrement "
            "en cours a été arrêté. Le logger attend son démarrage : maintenez son bouton ▶ environ 5 secondes.");
  EXPECT_TRUE(kept_ids().empty());

  // Refusals of the request reader and of the bounds, before any frame.
  const std::size_t frames = com4->stats().write_frames.size();
  // No confirmation is given here, yet the answer names the missing interval: the request is
  // parsed before the word is checked. The offset in the next request is one second past the
  // limit.
  EXPECT_EQ(refused("write_rc5", R"({"port_name":)" + port + R"(,"request":{"settings":{"alarm":0}}})"),
            "Intervalle d'enregistrement : valeur manquante.");
  EXPECT_EQ(refused("write_rc5", R"({"port_name":)" + port + R"(,"request":{"clock_timezone_offset_seconds":86401}})"),
            "Réglage refusé : le décalage horaire du logger doit rester entre -86400 et 86400 secondes (demandé : "
            "86401 s). Rien n'a été écrit sur le logger.");
  EXPECT_EQ(com4->stats().write_frames.size(), frames);
  // An empty request is accepted without a word. The message still asks for a start because the
  // settings write above left the logger in its never-started state.
  w = ok("write_rc5", R"({"port_name":)" + port + R"(,"request":{}})");
  EXPECT_EQ(w["message"], "Écriture faite. Le logger attend son démarrage : maintenez son bouton ▶ environ 5 secondes.");
}

// Stopping needs no confirmation and keeps the 40 records. The answer is compared as a whole
// object, so an added or missing member fails the test.
TEST_F(Rc5Commands, StopAndClockCheck) {
  const std::string port = q(com4->port_path());
  const Json s = ok("stop_rc5", R"({"port_name":)" + port + "}");
  EXPECT_EQ(s, Json::parse(R"({"port_name":)" + port +
                           R"(,"logger_serial":"EL12345678","work_status":"arrêté","rec_count":40})"));
  const Json c = ok("check_rc5_clock", R"({"port_name":)" + port + "}");
  EXPECT_EQ(c["rec_count"], 40);
  // A request without an offset is checked as UTC, which the answer reports as 0.
  EXPECT_EQ(c["check"]["timezone_offset_seconds"], 0);
  EXPECT_EQ(c["check"]["severity"], "aligned");
  const std::size_t requests = com4->stats().devinfo_requests;
  // One second below the lower bound. The request counter must not move, since the message
  // promises that nothing was asked of the logger.
  EXPECT_EQ(refused("check_rc5_clock", R"({"port_name":)" + port + R"(,"timezone_offset_seconds":-86401})"),
            "Fuseau du logger refusé : il doit rester entre -86400 et 86400 secondes (demandé : -86401 s). Rien n'a "
            "été demandé au logger.");
  EXPECT_EQ(com4->stats().devinfo_requests, requests);
}

TEST_F(Rc5Commands, ExportBuildsFromTheKeptReadingUntilImportTakesIt) {
  const std::string id = read(*com4)["reading_id"];
  const std::string args = R"({"reading_id":)" + q(id) + R"(,"format":"csv"})";
  const Json doc = ok("build_rc5_export", args);
  const std::string content = doc["content"];
  EXPECT_TRUE(content.starts_with("\xEF\xBB\xBF# Logger RC-5 lu sur " + com4->port_path() + "\r\n"));
  EXPECT_NE(content.find("\r\nHorodatage_brut_logger;Temperature_C\r\n"), std::string::npos);
  // Seven heading lines (six starting with # and the column names) plus 40 rows make 47 line ends.
  // The equal count of carriage returns goes with the CRLF endings of the CSV.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 47);
  EXPECT_EQ(std::count(content.begin(), content.end(), '\r'), 47);
  // The rest of the name carries the date of the export, so only the fixed prefix is compared.
  EXPECT_TRUE(doc["suggested_name"].get<std::string>().starts_with("RC5_EL12345678_"));
  EXPECT_EQ(ok("build_rc5_export", args), doc);  // still kept
  // The format is matched exactly, without the trimming that the confirmation word gets, and the
  // message repeats the received text with its trailing space.
  EXPECT_EQ(refused("build_rc5_export", R"({"reading_id":)" + q(id) + R"(,"format":"CSV"})"),
            "Format d'export inconnu pour un logger : « CSV ». Attendu « csv » ou « txt ».");
  EXPECT_EQ(refused("build_rc5_export", R"({"reading_id":)" + q(id) + R"(,"format":"csv "})"),
            "Format d'export inconnu pour un logger : « csv  ». Attendu « csv » ou « txt ».");

  const std::string point = make_point();
  // The reading id is enough here: no port is given, so this import can only succeed from the kept
  // reading. It takes that reading away, and the export arguments that worked twice above are then
  // refused.
  ok("import_rc5", R"({"payload":{"point_id":)" + q(point) + R"(,"role":"Primary","reading_id":)" + q(id) + "}}");
  EXPECT_EQ(refused("build_rc5_export", args),
            "La lecture à exporter n'est plus en mémoire. Relisez le logger, puis réessayez l'export.");
}

}  // namespace
}  // namespace nvs::testing
