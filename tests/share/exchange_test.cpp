// Creating, importing, listing and revoking shares between two stores through the fake share service.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cloud/cloud_test_util.h"
#include "fakes/fake_server.h"
#include "fakes/fake_share.h"
#include "share/create.h"
#include "share/issued.h"
#include "share/receive.h"
#include "store/queries.h"

namespace nvs::share {
namespace {

using cloud::testing::TestStore;

// Handed to the build, list and revoke calls as the current time, so their results do not follow
// the real clock. The rows made by fill_sender start 30 days before it.
constexpr std::int64_t kNow = 1'750'000'000;

// Two separate stores stand for two workstations, and the HTTP server between them is their only
// link. state_ is shared with the fake service, so the tests read it under server_.state_mutex().
class ShareExchangeTest : public ::testing::Test {
 protected:
  // The share service is added before the server starts, so no request can arrive ahead of it.
  void SetUp() override {
    state_ = fakes::add_share_service(server_);
    ASSERT_TRUE(server_.start());
  }
  // Built at each call because base_url() is read once SetUp has started the server.
  ShareServer server() const { return ShareServer{server_.base_url() + "/nvs/api/v1"}; }

  // Project p1 "Combe" with points a and b, each with one series of `rows` rows an hour apart.
  void fill_sender(std::size_t rows_a, std::size_t rows_b) {
    sender_.add_project("p1", "Combe");
    for (const auto& [id, rows] : {std::pair{std::string("a"), rows_a}, std::pair{std::string("b"), rows_b}}) {
      store::Point p = sender_.point(id, "p1");
      p.name = "Point " + id;
      ASSERT_TRUE(store::upsert_point(*sender_.db_, p).ok());
      store::LoggerSeries s = sender_.series("s" + id, id);
      // The two sources differ so that a message naming a series by its source shows which one was
      // picked: b is the ROMMA one.
      s.source_type = id == "a" ? store::SourceType::ElitechImport : store::SourceType::RommaImport;
      // A non-zero offset makes raw and corrected times differ, which lets the import test check
      // that the offset travels and is applied.
      s.clock_offset_seconds = 3600;
      std::vector<store::Measurement> m;
      m.reserve(rows);
      for (std::size_t i = 0; i < rows; ++i)
        m.push_back(TestStore::row(s.id, kNow - 86'400 * 30 + static_cast<std::int64_t>(i) * 60, 1.5));
      ASSERT_TRUE(store::insert_series_with_measurements(*sender_.db_, s, m).ok());
    }
  }

  // Runs the two steps of a share in order: build_share reads the store and checks the request,
  // then upload_share sends the document and records the issued share. A build error returns
  // before anything is sent. The TTL goes to the upload alone, as it is no part of the document.
  Result<CreatedShare, AppError> create(const ShareRequest& request) {
    auto built = build_share(*sender_.db_, request, kNow);
    if (!built) return err(std::move(built.error()));
    return upload_share(*sender_.db_, sender_.protector_, server(), *built, request.ttl_days, request.project_id);
  }

  // Queues one scripted 201 answer in place of the fake service's own. expires_at and point_count
  // are pasted in as bare JSON numbers, so a caller can pass values too large for a C++ integer.
  // The token lands inside a JSON string, so an escape in it is decoded by the client's parser.
  void queue_created(const std::string& code, const std::string& token, const std::string& expires_at = "1800000000",
                     const std::string& point_count = "1") {
    fakes::Scenario s;
    s.status = 201;
    s.body = R"({"code":")" + code + R"(","expires_at":)" + expires_at + R"(,"revoke_token":")" + token +
             R"(","point_count":)" + point_count + R"(,"series_count":0})";
    server_.queue(fakes::kShareService, s);
  }

  fakes::FakeServer server_;
  std::shared_ptr<fakes::FakeShareState> state_;
  TestStore sender_;
  TestStore receiver_;
};

TEST_F(ShareExchangeTest, SharedPointsAndSeriesArriveUnderFreshIdentifiers) {
  fill_sender(3, 2);
  // "b" is asked for twice and "elsewhere" is not in the project: the repeat is merged and the
  // unknown id dropped, leaving 2 points, 2 series and 3 + 2 = 5 measurements. The two nullopt
  // values are the TTL, which becomes 90 days, and the period, which then leaves no rows out.
  auto created = create({"p1", {"b", "a", "b", "elsewhere"}, true, std::nullopt, std::nullopt});
  ASSERT_TRUE(created.ok()) << created.error().display();
  EXPECT_EQ(created->mode, "points_series");
  EXPECT_EQ(created->point_count, 2u);
  EXPECT_EQ(created->series_count, 2u);
  EXPECT_EQ(created->measurement_count, 5u);
  EXPECT_EQ(server_.requests(fakes::kShareService).back().query, "ttl_days=90");

  // The token is stored protected: neither the database nor its journal holds it in clear.
  std::string token;
  {
    // The lock has its own block so that it is released before the next request to the server.
    std::lock_guard lock(server_.state_mutex());
    token = state_->shares.at(created->code).revoke_token;
  }
  std::string files;
  // In SQLite's WAL mode a recent commit can still be in the "-wal" file alone, so searching the
  // main file would not be enough. A file that does not exist simply adds no bytes.
  for (const char* suffix : {"", "-wal"}) {
    std::ifstream in(sender_.dir_.path() / (std::string("nivaloe.db") + suffix), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files += bytes.str();
  }
  EXPECT_EQ(files.find(token), std::string::npos);
  // "nvsprot1:" is nine characters long, hence the substr length: the mark at the head of the
  // protected token is compared, not the token, which is unknown here.
  EXPECT_EQ(sender_.rows("SELECT code, mode, measurement_count, substr(revoke_token, 1, 9) FROM issued_shares"),
            std::vector<std::string>{created->code + "|points_series|5|nvsprot1:"});

  // The preview is asked with the hyphenated display code and the download below with the plain
  // one: both spellings must reach the same share.
  auto preview = preview_share(server(), created->display_code);
  ASSERT_TRUE(preview.ok()) << preview.error().display();
  EXPECT_EQ(preview->source_project, "Combe");

  auto document = download_share(server(), created->code);
  ASSERT_TRUE(document.ok()) << document.error().display();
  // A default ImportTarget creates a new project, named after the share code and the source
  // project. The document carries the sender's ids as origin_id, and the receiver gives its own.
  auto imported = import_share_document(*receiver_.db_, created->code, *document, ImportTarget{});
  ASSERT_TRUE(imported.ok()) << imported.error().display();
  EXPECT_EQ(imported->project_name, "Partage " + created->display_code + " — Combe");
  EXPECT_EQ(imported->points_created, 2u);
  EXPECT_EQ(imported->series_created, 2u);
  EXPECT_EQ(imported->measurements_written, 5u);
  // Points in the project's order; offset applied as raw + 3600; the reference on every series.
  EXPECT_EQ(receiver_.rows("SELECT name FROM points ORDER BY name"), (std::vector<std::string>{"Point a", "Point b"}));
  EXPECT_EQ(receiver_.rows("SELECT COUNT(*) FROM points WHERE id IN ('a', 'b')"), std::vector<std::string>{"0"});
  // Counts the rows that break the rule, so 0 means that all of the 5 rows written above follow
  // it.
  EXPECT_EQ(receiver_.rows("SELECT COUNT(*) FROM measurements WHERE timestamp_utc <> raw_timestamp + 3600"),
            std::vector<std::string>{"0"});
  // DISTINCT gives a single line only if both series carry the same label and the same file
  // reference.
  EXPECT_EQ(receiver_.rows("SELECT DISTINCT label || '|' || raw_file_reference FROM logger_series"),
            std::vector<std::string>{"Partage NVS " + created->display_code + "|Partage NVS " + created->display_code});
}

TEST_F(ShareExchangeTest, TooManyMeasurementsNameTheHeaviestSeries) {
  // 200'001 + 250'000 = 450'001, one row over the limit, with b the heavier of the two.
  fill_sender(200'001, 250'000);
  auto over = build_share(*sender_.db_, {"p1", {"a", "b"}, true, std::nullopt, std::nullopt}, kNow);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(),
            "Trop de mesures pour un seul partage : 450\u202F001 (limite 450\u202F000). La série la plus lourde est "
            "« Point b » (Fichier ROMMA (archives)), avec 250\u202F000 mesures. Choisissez une période plus courte "
            "dans « Période des mesures », décochez ce point, ou partagez les points seuls.");
  // The limit is enforced while building, so an oversized share costs no upload.
  EXPECT_TRUE(server_.requests(fakes::kShareService).empty());
  // A period that leaves the rows out publishes the points alone.
  auto recent = build_share(*sender_.db_, {"p1", {"a", "b"}, true, std::nullopt, 1}, kNow + 86'400 * 400);
  // The last row lies about 144 days after kNow, while the period covers one day counted back from
  // 400 days after it. Series were asked for but none has rows left, and a points_series document
  // needs at least one series, so the mode falls back to Points.
  ASSERT_TRUE(recent.ok()) << recent.error().display();
  EXPECT_EQ(recent->document.mode, ShareMode::Points);
}

TEST_F(ShareExchangeTest, RequestsAndServerAnswersAreChecked) {
  fill_sender(1, 1);
  EXPECT_EQ(create({"p1", {}, false, std::nullopt, std::nullopt}).error().display(),
            "Rien à partager : sélectionnez au moins un point.");
  // An id outside the project is dropped first, so the request ends up as empty as the one above
  // and gets the same text.
  EXPECT_EQ(create({"p1", {"elsewhere"}, false, std::nullopt, std::nullopt}).error().display(),
            "Rien à partager : sélectionnez au moins un point.");
  // 501 copies of one id would merge into a single point, yet the request is refused: the limit of
  // 500 applies to the list as given, before repeats are removed.
  EXPECT_EQ(create({"p1", std::vector<std::string>(501, "a"), false, std::nullopt, std::nullopt}).error().display(),
            "Le serveur de partage a refusé la demande : 500 points au plus par partage");

  // A token of 15 characters is one short of the 16 accepted further down; 128 is accepted too.
  // The same call checks that a TTL of 0 is raised to 1 day, and the next one that 365 is lowered
  // to 90.
  queue_created("abc-def", std::string(15, 't'));
  EXPECT_EQ(create({"p1", {"a"}, false, 0, std::nullopt}).error().display(),
            "Réponse inattendue du serveur de partage : jeton de révocation mal formé");
  EXPECT_EQ(server_.requests(fakes::kShareService).back().query, "ttl_days=1");
  // The doubled backslash leaves a JSON escape, which decodes to one control character. The token
  // is then 16 characters long, so the refusal comes from its content and not from its length.
  queue_created("abc-def", std::string(15, 't') + "\\u0001");
  EXPECT_EQ(create({"p1", {"a"}, false, 365, std::nullopt}).error().display(),
            "Réponse inattendue du serveur de partage : jeton de révocation mal formé");
  EXPECT_EQ(server_.requests(fakes::kShareService).back().query, "ttl_days=90");
  // The token is now long enough, so the code is what fails: without the hyphen it has five
  // characters, one fewer than the ABCDEF accepted below.
  queue_created("abc-dU", std::string(16, 't'));
  EXPECT_EQ(create({"p1", {"a"}, false, 30, std::nullopt}).error().display(),
            "Réponse inattendue du serveur de partage : code mal formé");
  EXPECT_TRUE(sender_.rows("SELECT code FROM issued_shares").empty());

  // A code written in lower case with a hyphen is stored normalised, so it stays revocable.
  queue_created("abc-def", std::string(128, 't'));
  auto created = create({"p1", {"a"}, false, std::nullopt, std::nullopt});
  ASSERT_TRUE(created.ok()) << created.error().display();
  // Three spellings of one code: the result keeps the server's text, display_code is in upper case
  // with the hyphen, and the stored key is in upper case without it.
  EXPECT_EQ(created->code, "abc-def");
  EXPECT_EQ(created->display_code, "ABC-DEF");
  EXPECT_EQ(sender_.rows("SELECT code, mode FROM issued_shares"), std::vector<std::string>{"ABCDEF|points"});

  // The same code again: the row cannot be written and the share is withdrawn from the server.
  queue_created("ABCDEF", std::string(16, 'u'));
  // The upload succeeds before the local insert fails on the code already stored. Without the
  // withdrawal the share would stay online while its token was kept nowhere on this workstation.
  auto clash = create({"p1", {"a"}, false, std::nullopt, std::nullopt});
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().display().rfind("Le partage n'a pas pu être enregistré sur ce poste (", 0), 0u);
  EXPECT_NE(clash.error().display().find(") ; il a été retiré du serveur."), std::string::npos);
  const auto last = server_.requests(fakes::kShareService).back();
  EXPECT_EQ(last.method, "DELETE");
  // The token has to be the one from this second answer, sixteen "u", and not the one stored for
  // the first share.
  EXPECT_EQ(last.header("X-Revoke-Token"), std::string(16, 'u'));
}

TEST_F(ShareExchangeTest, ValuesTheStoreCannotHoldWithdrawTheShareAndTheListStillWorks) {
  fill_sender(1, 1);
  // Both instants fit in 64 bits but lie millions of years away, beyond what the store takes as a
  // date. The last count is 2^63, one more than a signed 64-bit integer can hold.
  const std::pair<std::string, std::string> answers[] = {
      {"-99999999999999", "1"}, {"99999999999999", "1"}, {"1800000000", "9223372036854775808"}};
  for (const auto& [expires_at, points] : answers) {
    queue_created("ABC-DEF", std::string(20, 'v'), expires_at, points);
    auto refused = create({"p1", {"a"}, false, std::nullopt, std::nullopt});
    ASSERT_FALSE(refused.ok()) << expires_at;
    // Only the third answer changes the count, so "1" means that the date is the invalid part.
    EXPECT_EQ(refused.error().display(),
              std::string("Réponse inattendue du serveur de partage : ") +
                  (points == "1" ? "date invalide" : "nombre de points ou de séries invalide") +
                  " (le partage a été retiré du serveur)")
        << expires_at;
    const auto last = server_.requests(fakes::kShareService).back();
    EXPECT_EQ(last.method, "DELETE") << expires_at;
    // The server wrote ABC-DEF; the withdrawal addresses the share by the normalised code.
    EXPECT_EQ(last.path.ends_with("/shares/ABCDEF"), true) << last.path;
    EXPECT_EQ(last.header("X-Revoke-Token"), std::string(20, 'v'));
  }
  EXPECT_TRUE(sender_.rows("SELECT code FROM issued_shares").empty());

  // A row already stored with such an instant by an earlier version: the others are still listed.
  auto good = create({"p1", {"a"}, false, 7, std::nullopt});
  ASSERT_TRUE(good.ok()) << good.error().display();
  // Written by direct SQL because upload_share refuses such an instant, as the loop above shows.
  sender_.rows(
      "INSERT INTO issued_shares (code, project_id, mode, point_count, series_count, measurement_count, created_at, "
      "expires_at, revoke_token) VALUES ('ZZZZZZ', 'p1', 'points', 1, 0, 0, 1750000000, -99999999999999, 'x')");
  auto list = list_issued_shares(*sender_.db_, kNow);
  ASSERT_TRUE(list.ok()) << list.error().display();
  // The row whose date cannot be read is left out; it does not make the whole list fail.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].display_code, good->display_code);
}

TEST_F(ShareExchangeTest, IssuedSharesListAndRevokeOnce) {
  fill_sender(1, 1);
  auto created = create({"p1", {"a"}, false, 7, std::nullopt});
  ASSERT_TRUE(created.ok()) << created.error().display();
  // The service chooses the expiry, so the test reads it from the store instead of computing it.
  const std::int64_t expires = std::stoll(sender_.rows("SELECT expires_at FROM issued_shares")[0]);
  const auto status_at = [&](std::int64_t now) {
    auto list = list_issued_shares(*sender_.db_, now);
    EXPECT_TRUE(list.ok());
    // "?" matches no real status, so a failed list or an unexpected number of rows shows up in the
    // comparisons below without reading a missing element.
    return list && list->size() == 1 ? (*list)[0].status : std::string("?");
  };
  EXPECT_EQ(status_at(expires - 1), "active");
  // The boundary belongs to the expired side: a share is active up to one second before expires_at
  // and expired at that very instant.
  EXPECT_EQ(status_at(expires), "expired");

  // Revoking needs the token, which is kept only in the store that issued the share, so a code
  // with no row here is refused.
  EXPECT_EQ(revoke_issued_share(*sender_.db_, sender_.protector_, server(), "ZZZ-ZZZ", kNow).error().display(),
            "Ce partage n'a pas été créé depuis ce poste : impossible de le révoquer d'ici.");
  const std::string typed = created->display_code;
  // The display code carries a hyphen, while the row is stored without it: the lookup has to
  // normalise what the user types.
  ASSERT_TRUE(revoke_issued_share(*sender_.db_, sender_.protector_, server(), typed, kNow + 10).ok());
  {
    std::lock_guard lock(server_.state_mutex());
    EXPECT_TRUE(state_->shares.empty());
  }
  // Again: the server answers 404, counted as done; the first instant stays.
  ASSERT_TRUE(revoke_issued_share(*sender_.db_, sender_.protector_, server(), created->code, kNow + 20).ok());
  auto list = list_issued_shares(*sender_.db_, kNow);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // The list is asked for at kNow, ten seconds before the recorded revocation, and still says
  // "revoked": the status follows from the stored instant being present, not from comparing it
  // with the current time.
  EXPECT_EQ((*list)[0].status, "revoked");
  EXPECT_EQ((*list)[0].revoked_at, (UtcInstant{kNow + 10, 0}));
  EXPECT_EQ(to_json((*list)[0])["project_name"], "Combe");

  // The source project deleted: still listed, without a project.
  ASSERT_TRUE(store::delete_project_row(*sender_.db_, "p1").ok());
  list = list_issued_shares(*sender_.db_, kNow);
  ASSERT_TRUE(list.ok());
  // Deleting the project clears the link and keeps the row, so the share can still be listed along
  // with its token.
  EXPECT_EQ(to_json((*list)[0])["project_id"], nullptr);
}

// The caller picks the second name so that a bad point can come after a good one. The spaces
// around "Combe" test the trimming of the project name, and the two measurements at one instant
// test what happens to duplicates.
ShareDocument two_point_document(const std::string& second_name) {
  ShareDocument d;
  d.mode = ShareMode::PointsSeries;
  d.source_project = "  Combe  ";
  SharedPoint p;
  p.name = "Reçu 1";
  p.latitude = 45;
  p.longitude = 6;
  p.category = "Cat2";
  d.points.push_back(p);
  p.name = second_name;
  d.points.push_back(p);
  SharedSeries s;
  s.point_index = 1;
  s.role = "Primary";
  s.source_type = "Manual";
  s.clock_offset_seconds = 3600;
  s.measurements = {{1'700'000'000, 1}, {1'700'000'000, 2}};
  d.series.push_back(s);
  return d;
}

TEST_F(ShareExchangeTest, FailedImportLeavesNothingBehind) {
  receiver_.add_project("mine", "Le mien");
  ASSERT_TRUE(store::upsert_point(*receiver_.db_, receiver_.point("own", "mine")).ok());
  // Ids of points and projects together: comparing this list again later shows at once any row
  // added or lost in either table.
  const auto before = receiver_.rows("SELECT id FROM points UNION ALL SELECT id FROM projects");

  // Three spaces satisfy the validator, which is asserted next, so the refusal has to come from
  // the import itself, after a first point that is correct.
  const ShareDocument broken = two_point_document("   ");
  ASSERT_TRUE(validate_share_document(broken).ok());
  EXPECT_FALSE(import_share_document(*receiver_.db_, "M7Q2WD", broken, ImportTarget{false, "mine"}).ok());
  EXPECT_FALSE(import_share_document(*receiver_.db_, "M7Q2WD", broken, ImportTarget{}).ok());
  auto missing = import_share_document(*receiver_.db_, "M7Q2WD", two_point_document("Reçu 2"), ImportTarget{false, "gone"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().which(), AppErrorCase::NotFound);
  EXPECT_EQ(receiver_.rows("SELECT id FROM points UNION ALL SELECT id FROM projects"), before);
  EXPECT_EQ(receiver_.rows("SELECT COUNT(*) FROM logger_series"), std::vector<std::string>{"0"});

  // The store refuses the second series half way through: nothing of the import stays, in either target.
  ShareDocument two_series = two_point_document("Reçu 2");
  two_series.series.push_back(two_series.series.front());
  // Each point gets one series, so the document stays valid and the trigger alone causes the
  // failure.
  two_series.series.back().point_index = 0;
  // The first series goes in because the table is empty; the second finds one row and is refused.
  // RAISE(ABORT) undoes just the failing statement, so the points and the first series disappear
  // only if the import rolls back its whole transaction.
  receiver_.rows(
      "CREATE TEMP TRIGGER plein BEFORE INSERT ON logger_series WHEN (SELECT COUNT(*) FROM logger_series) "
      "> 0 BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  // The second pass needs the first to have left no series; otherwise the trigger would refuse its
  // first insert already.
  for (const ImportTarget& target : {ImportTarget{false, "mine"}, ImportTarget{}}) {
    auto cut = import_share_document(*receiver_.db_, "M7Q2WD", two_series, target);
    ASSERT_FALSE(cut.ok());
    EXPECT_NE(cut.error().display().find("database or disk is full"), std::string::npos)
        << cut.error().display();
    EXPECT_EQ(receiver_.rows("SELECT id FROM points UNION ALL SELECT id FROM projects"), before);
    EXPECT_EQ(receiver_.rows("SELECT COUNT(*) FROM logger_series"), std::vector<std::string>{"0"});
  }
  receiver_.rows("DROP TRIGGER temp.plein");

  auto done = import_share_document(*receiver_.db_, "M7Q2WD", two_point_document("Reçu 2"), ImportTarget{false, "mine"});
  ASSERT_TRUE(done.ok()) << done.error().display();
  // An import into an existing project keeps that project's name and does not take the name of the
  // share.
  EXPECT_EQ(done->project_name, "Le mien");
  EXPECT_EQ(done->measurements_written, 1u);  // two rows at one instant: the first one wins
  EXPECT_EQ(receiver_.rows("SELECT timestamp_utc - raw_timestamp FROM measurements"), std::vector<std::string>{"3600"});
  EXPECT_EQ(share_project_name("M7Q2WD", std::string("  Combe  ")), "Partage M7Q-2WD — Combe");
  EXPECT_EQ(share_project_name("M7Q2WD", std::nullopt), "Partage M7Q-2WD");
  // The limit is 120 characters, not bytes. "Partage M7Q-2WD — " takes 18 of them, so 102 "x"
  // remain; the dash adds two bytes beyond its one character, which gives 122.
  EXPECT_EQ(share_project_name("M7Q2WD", std::string(300, 'x')).size(), 120u + 2u);  // the em dash is 3 bytes
}

}  // namespace
}  // namespace nvs::share
