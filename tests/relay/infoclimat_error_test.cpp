// The Infoclimat error texts, the key-refusal test, excerpts and the masking of the API key.

#include "relay/infoclimat_error.h"

#include <gtest/gtest.h>

#include "core/utf8.h"

namespace nvs::relay {
namespace {

using Kind = InfoclimatError::Kind;

// Auth shows its text untouched; the other kinds set theirs inside a fixed French sentence.
TEST(InfoclimatErrorTest, DisplayTexts) {
  EXPECT_EQ(InfoclimatError::of(Kind::Auth, "tel quel").display(), "tel quel");
  // The status and the server's text both land in the parentheses: 503 and "maintenance" give
  // "code 503 : maintenance".
  EXPECT_EQ(InfoclimatError::http(503, "maintenance").display(),
            "Le serveur Infoclimat a refusé la demande (code 503 : maintenance). Réessayez plus tard : le service "
            "est peut-être en maintenance.");
  EXPECT_EQ(InfoclimatError::of(Kind::Network, "délai").display(),
            "L'API Infoclimat est injoignable (délai). Vérifiez la connexion Internet.");
  EXPECT_EQ(InfoclimatError::of(Kind::Json, "x").display(), "Réponse Infoclimat illisible : x");
  EXPECT_EQ(InfoclimatError::of(Kind::Api, "x").display(), "L'API Infoclimat a renvoyé une erreur : x");
  EXPECT_EQ(InfoclimatError::of(Kind::StationAbsente, "STATIC0001").display(),
            "La station « STATIC0001 » n'est pas dans la réponse. Vérifiez l'identifiant (il ressemble à « "
            "STATIC0479 ») et que la station diffuse bien ses données en open data sur la période demandée.");
  EXPECT_EQ(InfoclimatError::of(Kind::CleIntrouvable, "Aide.").display(), "Aucune clé d'API Infoclimat trouvée. Aide.");
  EXPECT_EQ(InfoclimatError::of(Kind::SshRelay, "panne").display(), "Relai SSH Infoclimat : panne");
  // The end date comes first.
  EXPECT_EQ(InfoclimatError::periode_invalide(CivilDate{2024, 3, 10}, CivilDate{2024, 3, 1}).display(),
            "Période invalide : la date de fin (2024-03-01) précède la date de début (2024-03-10).");

  // Wrapping into AppError changes the case to Infoclimat but must leave the displayed text as it
  // was.
  const AppError app = infoclimat_app_error(InfoclimatError::of(Kind::SshRelay, "panne"));
  EXPECT_EQ(app.which(), AppErrorCase::Infoclimat);
  EXPECT_EQ(app.display(), "Relai SSH Infoclimat : panne");
}

TEST(InfoclimatErrorTest, RefusalMarkersAreFoundInAnyCase) {
  // Markers are searched inside the text, so words around them or JSON punctuation do not hide
  // them.
  for (const char* text : {"Wrong IP address", "NO ACCOUNT FOUND here", "wrong ip", "{\"error\":\"Invalid Token\"}",
                           "bad token", "Token invalide", "401 Unauthorized"}) {
    EXPECT_TRUE(is_infoclimat_key_refusal(text)) << text;
  }
  // A marker must be complete: "token" alone says nothing of a refusal, and "wrongip" lacks the
  // blank of "wrong ip".
  for (const char* text : {"", "{\"hourly\":{}}", "token", "wrongip"}) {
    EXPECT_FALSE(is_infoclimat_key_refusal(text)) << text;
  }
}

TEST(InfoclimatErrorTest, KeyRefusedErrorQuotesTheRawAnswerOnOneLine) {
  const InfoclimatError with = infoclimat_key_refused_error("  Wrong IP\n address  ");
  EXPECT_EQ(with.kind, Kind::Auth);
  // rfind with position 0 tries only the start of the text, so the result is 0 exactly when the
  // message begins this way.
  EXPECT_EQ(with.text.rfind("La clé d'API Infoclimat a été refusée.\n\nCAUSE LA PLUS PROBABLE : ", 0), 0u);
  EXPECT_NE(with.text.find("À FAIRE : ouvrir https://www.infoclimat.fr/opendata/ depuis CE poste"), std::string::npos);
  const std::string tail = "\n\nRéponse brute du serveur : « Wrong IP address »";
  ASSERT_GT(with.text.size(), tail.size());
  EXPECT_EQ(with.text.substr(with.text.size() - tail.size()), tail);

  // An answer made only of white space leaves nothing to quote, so the message stops after its
  // advice and has no raw-answer part.
  const InfoclimatError bare = infoclimat_key_refused_error(" \n\t ");
  EXPECT_TRUE(bare.text.ends_with("celle générée sur le site.")) << bare.text;
  EXPECT_EQ(bare.text.find("Réponse brute"), std::string::npos);
}

TEST(InfoclimatErrorTest, ExcerptJoinsWordsAndCutsByCharacters) {
  EXPECT_EQ(excerpt_one_line("  a\n\n b\t c  ", 200), "a b c");
  std::string long_text;
  // 60 words of 3 letters and 59 separating blanks make 180 + 59 = 239, which is over the limit of
  // 200.
  for (int i = 0; i < 60; ++i) long_text += "éèà\n";  // 239 characters once joined
  const std::string e = excerpt_one_line(long_text, 200);
  EXPECT_TRUE(e.ends_with("…"));
  // 200 kept characters and the ellipsis make 201. The accented letters take two bytes each in
  // UTF-8, so a cut by bytes would give another count.
  EXPECT_EQ(utf8::char_count(e), 201u);
  // A text of exactly the limit is returned whole, without an ellipsis.
  EXPECT_EQ(excerpt_one_line("abc", 3), "abc");
  EXPECT_EQ(excerpt_one_line("", 3), "");
}

TEST(InfoclimatErrorTest, MaskingHidesEveryFormOfTheKey) {
  struct Case {
    std::string text, key, expected;
  };
  // A token= value is masked up to the next "&" or the end of the text, so in the second case " b"
  // disappears with the key. The third shows that this works without a known key. The fourth has
  // no token= at all: the key is then found both as written and percent-encoded, "s3cr%2Ft" for
  // "s3cr/t".
  const Case cases[] = {
      {"https://x/opendata/?token=s3cr%2Ft&start=1", "s3cr/t", "https://x/opendata/?token=***&start=1"},
      {"a token=s3cr/t b", "s3cr/t", "a token=***"},
      {"token=AB&x=1&token=CD", "", "token=***&x=1&token=***"},
      {"échec s3cr/t et s3cr%2Ft", "s3cr/t", "échec *** et ***"},
      {"rien", "", "rien"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_infoclimat_token(c.text, c.key), c.expected) << c.text;
}

}  // namespace
}  // namespace nvs::relay
