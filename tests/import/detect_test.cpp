// Format detection of chosen and dropped files.

#include "import/detect.h"

#include <gtest/gtest.h>


namespace nvs::import {
namespace {

// Checks the tab, the label and the recognised flag that detect_import_format derives from a file
// name, a text and a zip flag, all given in memory. This helper pads a text with filler lines so
// that a case can set how deep its heading lies.
std::string repeat(std::string_view line, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += line;
  return s;
}

// The cases also fix which sign wins: an image extension beats the zip flag. A heading after 60
// comment lines is still found while one after 50 plain lines is not, so comment lines do not use
// up the search depth. Quoted headings are cut as fields: "temp, °C" stays one heading beside
// "temp".
TEST(DetectImportFormat, RoutesTheExamples) {
  const std::string elitech_marker = repeat("info\n", 11) + "Serial Number: EL1\nTime;Temp\n2024-01-01 10:00;1\n";
  const std::string elitech_units = "Time,Temperature(°C),Humidity(%RH)\n2024-01-01 10:00,1,50\n";
  const std::string plain_table = "Time;Temp\n2024-01-01 10:00;1\n";
  const struct {
    const char* name;
    std::string file;
    std::string text;
    bool zip;
    const char* onglet;
    const char* libelle;
    bool reconnu;
  } cases[] = {
      {"image wins over zip", "photo.JPG", "", true, "ai", "image (lecture par l'assistant IA)", true},
      {"workbook: only its reader tells an ElitechLog one", "classeur.xlsx", "", true, "auto", "classeur xlsx", true},
      {"blank text", "a.csv", " \n\t", false, "manual", "fichier vide ou illisible", false},
      {"infoclimat json", "a.json", "\xEF\xBB\xBF  {\"hourly\":[{\"dh_utc\":\"x\"}]}", false, "infoclimat",
       "export Infoclimat", true},
      {"json without the key", "a.json", "{\"dh\":1}", false, "manual", "format non reconnu", false},
      {"infoclimat after comments", "a.csv", repeat("# commentaire\n", 60) + "station_id;DH_UTC;temperature\n", false,
       "infoclimat", "export Infoclimat", true},
      {"infoclimat too far", "a.csv", repeat("x\n", 50) + "station_id;dh_utc\n", false, "manual",
       "format non reconnu", false},
      {"romma", "a.csv", "Time Stamp , TEMP\n1,2\n", false, "romma", "archive ROMMA", true},
      {"romma accents", "a.csv", "TIMESTAMP,Tèmp\n", false, "romma", "archive ROMMA", true},
      {"romma quoted headings", "a.csv", "\"timestamp\",\"temp, °C\",\"temp\"\n1,2,2\n", false, "romma", "archive ROMMA", true},
      {"infoclimat quoted heading", "a.csv", "\"station; id\";\"dh_utc\"\n", false, "infoclimat", "export Infoclimat", true},
      {"romma needs both", "a.csv", "timestamp,temperature\n", false, "manual", "format non reconnu", false},
      {"elitech marker on line 12", "a.txt", elitech_marker, false, "auto", "export ElitechLog (texte)", true},
      {"elitech units", "a.csv", elitech_units, false, "auto", "export ElitechLog (texte)", true},
      {"plain table", "a.csv", plain_table, false, "manual", "format non reconnu", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImportFormatGuess g = detect_import_format(c.file, c.text, c.zip);
    EXPECT_EQ(g.onglet, c.onglet);
    EXPECT_EQ(g.libelle, c.libelle);
    EXPECT_EQ(g.reconnu, c.reconnu);
  }
  // The extension alone is enough here, with no text and no zip flag. Comparing the dumped text
  // also fixes the names and the order of the keys.
  EXPECT_EQ(Json(detect_import_format("x.png", "", false)).dump(),
            R"j({"onglet":"ai","libelle":"image (lecture par l'assistant IA)","reconnu":true})j");
}

}  // namespace
}  // namespace nvs::import
