// Shared daily quota: the Paris day and its window across both clock changes, the journal count,
// and a reading of files placed in the relay account of a real sshd.

#include "relay/quota_partage.h"

#include <gtest/gtest.h>

#include <fstream>

#include "crypto/base64.h"
#include "relay_fixture.h"
#include "store/settings.h"
#include "support/with_sshd.h"

namespace nvs::relay {
namespace {

using nvs::testing::SshdServer;

std::int64_t epoch(std::string_view rfc3339) { return parse_utc_rfc3339(rfc3339)->seconds; }

TEST(ParisDayTest, WindowStartsAtParisMidnightAcrossTheClockChanges) {
  struct Case {
    std::string now, jour, start;
  };
  const Case cases[] = {
      {"2026-03-29T12:00:00Z", "2026-03-29", "2026-03-28T23:00:00Z"},  // last Sunday of March
      {"2026-10-25T12:00:00Z", "2026-10-25", "2026-10-24T22:00:00Z"},  // last Sunday of October
      {"2026-01-15T12:00:00Z", "2026-01-15", "2026-01-14T23:00:00Z"},
      {"2026-07-01T22:30:00Z", "2026-07-02", "2026-07-01T22:00:00Z"},  // already the next Paris day
      {"2026-03-29T00:59:59Z", "2026-03-29", "2026-03-28T23:00:00Z"},
  };
  for (const auto& c : cases) {
    const auto w = paris_window(epoch(c.now));
    EXPECT_EQ(format_civil_date(w.jour), c.jour) << c.now;
    EXPECT_EQ(w.start, epoch(c.start)) << c.now;
    EXPECT_EQ(w.end, epoch(c.now) + 300) << c.now;
  }
  EXPECT_EQ(paris_utc_offset(epoch("2026-03-29T00:59:59Z")), 3600);
  EXPECT_EQ(paris_utc_offset(epoch("2026-03-29T01:00:00Z")), 7200);
  EXPECT_EQ(paris_utc_offset(epoch("2026-10-25T00:59:59Z")), 7200);
  EXPECT_EQ(paris_utc_offset(epoch("2026-10-25T01:00:00Z")), 3600);
  EXPECT_EQ(last_sunday_of_month(2026, 3), (CivilDate{2026, 3, 29}));
}

std::string b64(std::string_view s) { return crypto::base64_encode(s); }

TEST(QuotaCountTest, JournalLinesPerOriginWindowAndOrder) {
  const auto now = *parse_utc_rfc3339("2026-01-15T12:00:00Z");
  const std::int64_t t = now.seconds;
  const std::int64_t midnight = epoch("2026-01-14T23:00:00Z");
  const AppareilIdentite moi{"00ff00ff00ff00ff", "Mon poste", 4};
  auto line = [](std::int64_t time, std::string_view rest) { return std::to_string(time) + " " + std::string(rest) + "\n"; };
  std::string journal;
  journal += line(t + 299, "b2 1 " + b64("Bureau"));
  journal += line(t + 301, "b2 1 " + b64("Bureau"));                 // beyond now + 300
  journal += line(midnight, "a7 +5 " + b64("Atelier"));              // at Paris midnight
  journal += line(midnight - 1, "a7 5 " + b64("Atelier"));           // before it
  journal += line(t, "admin 9 @@@");
  journal += line(t, "Admin 9 " + b64("Grand A"));                   // an ordinary device
  journal += line(t, "b2 9 pas-du-base64");                          // last line of b2: colour 0, "Appareil"
  journal += line(t, "a7 -1 " + b64("<img src=x onerror=alert(1)>"));
  journal += line(t, "00ff00ff00ff00ff 2 " + b64("Ancien nom"));
  journal += line(t, std::string(33, 'c') + " 1 " + b64("trop long"));
  journal += line(t, "c-d 1 " + b64("tiret"));
  journal += line(t, "x 1 " + b64(" \x01 "));                       // control-only name
  journal += "pas-un-nombre a7 1 x\r\n";
  const std::string output = "{\"date\":\"2026-01-15\",\"requetes\":120}\n__NVS_JOURNAL__\n" + journal;

  const QuotaPartage q = count_quota_partage(output, moi, now);
  EXPECT_EQ(q.jour, "2026-01-15");
  EXPECT_EQ(q.automatiques, 120u);
  EXPECT_EQ(q.manuelles, 1u);
  EXPECT_EQ(q.lu_le, "2026-01-15T12:00:00Z");
  ASSERT_EQ(q.appareils.size(), 5u);
  // This device first, then by count (a7 and b2 both 2, in id order), then Admin and x.
  EXPECT_EQ(Json(q.appareils).dump(),
            R"([{"id":"00ff00ff00ff00ff","nom":"Mon poste","couleur":4,"requetes":1,"moi":true},)"
            R"({"id":"a7","nom":"<img src=x onerror=alert(1)>","couleur":0,"requetes":2,"moi":false},)"
            R"({"id":"b2","nom":"Appareil","couleur":0,"requetes":2,"moi":false},)"
            R"({"id":"Admin","nom":"Grand A","couleur":0,"requetes":1,"moi":false},)"
            R"({"id":"x","nom":"Appareil","couleur":1,"requetes":1,"moi":false}])");
  EXPECT_EQ(q.total, 120u + 1 + 7);

  // A collector file of another day gives 0; without the marker nothing of the journal counts.
  const auto yesterday = count_quota_partage("{\"date\":\"2026-01-14\",\"requetes\":5}\n__NVS_JOURNAL__\n" + journal,
                                             moi, now);
  EXPECT_EQ(yesterday.automatiques, 0u);
  const auto unmarked = count_quota_partage(journal, moi, now);
  EXPECT_EQ(unmarked.total, 0u);
  EXPECT_TRUE(unmarked.appareils.empty());
}

class QuotaPartageSshTest : public nvs::testing::WithSshd<testing::RelayDbTest> {
 protected:
  void configure(bool enabled) {
    set(kSshRelayHost, "127.0.0.1");
    set(kSshRelayPort, std::to_string(sshd_->port()));
    set(kSshRelayUser, SshdServer::current_user());
    set(kSshRelayAuthType, "key");
    set(kSshRelayKeyPath, sshd_key_.string());
    set(kSshRelayHostKey, sshd_->host_fingerprint());
    set(kSshRelayHostKeyFor, host_key_binding("127.0.0.1", sshd_->port()));
    set(kSshRelayEnabled, enabled ? "1" : "0");
    set("appareil_id", "1234567890abcdef");
    set("appareil_nom", "Portable");
    set("appareil_couleur", "2");
  }
  void place(const std::filesystem::path& rel, const std::string& content) {
    const auto path = sshd_home() / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
};

TEST_F(QuotaPartageSshTest, ReadsTheCollectorAndTheJournalOfTheRelayAccount) {
  auto none = quota_partage(*db_, true);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);  // not configured
  configure(false);
  none = quota_partage(*db_, true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // disabled
  configure(true);

  const std::int64_t now = std::time(nullptr);
  const auto w = paris_window(now);
  place("nvs-collecte/quota.json", "{\"date\":\"" + format_civil_date(w.jour) + "\",\"requetes\":4000}");
  std::string journal;
  for (int i = 0; i < 3; ++i) journal += std::to_string(now - i) + " admin 0 x\n";
  journal += std::to_string(now) + " 1234567890abcdef 7 " + b64("Nom du journal") + "\n";
  journal += std::to_string(now) + " fe01 3 " + b64("Salon") + "\n";
  journal += std::to_string(w.start - 1) + " fe01 3 " + b64("Salon") + "\n";
  place("nvs-relais/journal/appels.log", journal);

  auto q = quota_partage(*db_, true);
  ASSERT_TRUE(q) << q.error().display();
  ASSERT_TRUE(*q);
  EXPECT_EQ((*q)->automatiques, 4000u);
  EXPECT_EQ((*q)->manuelles, 3u);
  ASSERT_EQ((*q)->appareils.size(), 2u);
  EXPECT_EQ((*q)->appareils[0].nom, "Portable");  // this device's own name and colour
  EXPECT_EQ((*q)->appareils[0].couleur, 2);
  EXPECT_EQ((*q)->appareils[1].nom, "Salon");
  EXPECT_EQ((*q)->total, 4005u);

  // Within 60 s the cached reading is answered, unless forced or the cache is emptied.
  place("nvs-relais/journal/appels.log", "");
  auto cached = quota_partage(*db_, false);
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->total, 4005u);
  EXPECT_EQ((*cached)->lu_le, (*q)->lu_le);
  clear_quota_partage_cache();
  auto fresh = quota_partage(*db_, false);
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*fresh)->total, 4000u);

  // A host key that is not the trusted one: the command fails with the quota text.
  set(kSshRelayHostKey, "SHA256:" + std::string(43, 'A'));
  auto failed = quota_partage(*db_, true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("Quota partagé illisible : ")) << failed.error().display();
}

}  // namespace
}  // namespace nvs::relay
