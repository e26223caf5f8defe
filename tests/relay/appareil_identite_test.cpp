// This device's identity: made once, kept, repaired when malformed, named from the environment.

#include "relay/appareil_identite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/helpers.h"
#include "relay/relay_fixture.h"

namespace nvs::relay {
namespace {

// Adds nothing to RelayDbTest, so each test starts on a fresh migrated database with no stored
// identity.
class AppareilIdentiteTest : public testing::RelayDbTest {};

TEST_F(AppareilIdentiteTest, FirstLoadMakesAnIdentityThatLaterLoadsKeep) {
  // The value has outer blanks, an inner tab and a long text. The expected name is sanitize_label
  // of the same text without its outer blanks, so those must not influence the result.
  testing::ScopedEnv computer("COMPUTERNAME", "  Poste\tdu salon avec un nom beaucoup trop long pour tenir  ");
  const auto first = load_appareil_identite(*db_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id.size(), 16u);
  EXPECT_EQ(first->id.find_first_not_of("0123456789abcdef"), std::string::npos) << first->id;
  EXPECT_EQ(first->nom, sanitize_label("Poste\tdu salon avec un nom beaucoup trop long pour tenir"));
  EXPECT_LE(first->couleur, 7);
  EXPECT_EQ(get("appareil_id"), first->id);
  EXPECT_EQ(get("appareil_couleur"), to_decimal(first->couleur));
  EXPECT_EQ(get("appareil_nom"), std::nullopt);  // a default name is not stored

  // The id and colour were written by the first load, so this one must read them back instead of
  // drawing new ones.
  const auto second = load_appareil_identite(*db_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->couleur, first->couleur);

  // The key order id, nom, couleur is part of the compared text and is not alphabetical.
  Json j = *second;
  EXPECT_EQ(j.dump(), "{\"id\":\"" + first->id + "\",\"nom\":" + Json(first->nom).dump() +
                          ",\"couleur\":" + std::to_string(first->couleur) + "}");
}

TEST_F(AppareilIdentiteTest, StoredValuesAreKeptOrReplaced) {
  struct Case {
    std::string id;
    bool id_kept;
    std::string couleur;
    bool couleur_kept;
  };
  // An id needs exactly 16 hexadecimal digits in either case: 15, 17 or a "g" gets a new one. A
  // colour must be 0 to 7, so "7" stays and "8" goes; a plus sign is accepted, a leading blank is
  // not.
  const Case cases[] = {
      {"0123456789ABCDEF", true, "7", true},  {"0123456789abcde", false, "8", false},
      {"0123456789abcdeg", false, "-1", false}, {"0123456789abcdef0", false, " 3", false},
      {"0123456789abcdef", true, "a", false},   {"0123456789abcdef", true, "+5", true},
  };
  // The cases share one database, so both rows are overwritten before each load.
  for (const auto& c : cases) {
    set("appareil_id", c.id);
    set("appareil_couleur", c.couleur);
    const auto r = load_appareil_identite(*db_);
    ASSERT_TRUE(r);
    if (c.id_kept) {
      EXPECT_EQ(r->id, c.id);
    } else {
      EXPECT_NE(r->id, c.id);
      EXPECT_TRUE(is_appareil_id(r->id));
      EXPECT_EQ(get("appareil_id"), r->id);
    }
    if (c.couleur_kept) {
      // "+5" is kept as the number 5, which prints without its sign, so the sign is dropped before
      // comparing.
      EXPECT_EQ(to_decimal(r->couleur), c.couleur.substr(c.couleur.front() == '+' ? 1 : 0));
    } else {
      EXPECT_LE(r->couleur, 7);
      EXPECT_EQ(get("appareil_couleur"), to_decimal(r->couleur)) << c.couleur;
    }
  }
}

TEST_F(AppareilIdentiteTest, NameComesFromTheSettingThenTheEnvironment) {
  {
    // Each block restores both variables at its closing brace, before the next block sets its own.
    testing::ScopedEnv computer("COMPUTERNAME", nullptr);
    testing::ScopedEnv host("HOSTNAME", "atelier");
    EXPECT_EQ(load_appareil_identite(*db_)->nom, "atelier");
  }
  {
    // A COMPUTERNAME that cleans to nothing does not fall through to HOSTNAME.
    testing::ScopedEnv computer("COMPUTERNAME", " \x01 ");
    testing::ScopedEnv host("HOSTNAME", "atelier");
    EXPECT_EQ(load_appareil_identite(*db_)->nom, "Cet appareil");
  }
  {
    testing::ScopedEnv computer("COMPUTERNAME", nullptr);
    testing::ScopedEnv host("HOSTNAME", nullptr);
    // Zero filling and passing one byte less keep the name terminated even if gethostname cuts it.
    char buf[256] = {};
    ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
    const std::string expected = sanitize_label(buf);
    EXPECT_EQ(load_appareil_identite(*db_)->nom, expected.empty() ? "Cet appareil" : expected);
  }
  set("appareil_nom", "  Bureau  ");
  EXPECT_EQ(load_appareil_identite(*db_)->nom, "Bureau");
  set("appareil_nom", " ");
  // The blank setting counts as no name, so the environment decides again.
  testing::ScopedEnv computer("COMPUTERNAME", "Portable");
  EXPECT_EQ(load_appareil_identite(*db_)->nom, "Portable");
}

}  // namespace
}  // namespace nvs::relay
