// Format detection of chosen and dropped files, and the read of a dropped file.

#include "import/detect.h"

#include <gtest/gtest.h>

#include <fstream>

#include "import/dropped_file.h"
#include "support/sandbox.h"

namespace nvs::import {
namespace {

std::string repeat(std::string_view line, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += line;
  return s;
}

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
      {"workbook", "classeur.xlsx", "", true, "auto", "classeur ElitechLog (xlsx)", true},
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
  EXPECT_EQ(Json(detect_import_format("x.png", "", false)).dump(),
            R"j({"onglet":"ai","libelle":"image (lecture par l'assistant IA)","reconnu":true})j");
}

class DroppedFile : public ::testing::Test {
 protected:
  std::string file(const std::string& name, std::size_t size) {
    const auto p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p.string();
  }
  shell::LastDrop drop(std::vector<std::string> paths) { return shell::LastDrop{now_, std::move(paths)}; }
  std::string refusal(const std::optional<shell::LastDrop>& d, const std::string& path,
                      std::chrono::seconds later = std::chrono::seconds(0)) {
    auto r = read_dropped_file_of(d, path, now_ + later);
    return r.ok() ? "read " + std::to_string(r->size()) : r.error();
  }

  ::nvs::testing::ScratchDir dir_{"nvs-drop"};
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

TEST_F(DroppedFile, OnlyTheLastRecentDrop) {
  const std::string a = file("data.CSV", 3);
  const std::string other = file("b.csv", 3);
  const auto d = drop({a});
  EXPECT_EQ(refusal(d, a), "read 3");
  // Listed all the same, but a regular file cannot be opened as a folder.
  EXPECT_EQ(refusal(d, a + "/").rfind("Fichier illisible (", 0), 0u);
  EXPECT_EQ(refusal(d, a, std::chrono::seconds(600)), "read 3");
  EXPECT_EQ(refusal(d, a, std::chrono::seconds(-30)), "read 3");
  const std::string not_listed = "Ce fichier ne fait pas partie du dernier dépôt.";
  EXPECT_EQ(refusal(d, a, std::chrono::seconds(601)), not_listed);
  EXPECT_EQ(refusal(d, other), not_listed);
  EXPECT_EQ(refusal(std::nullopt, a), not_listed);
  EXPECT_TRUE(same_dropped_path("/a//b/", "/a/b"));
  EXPECT_FALSE(same_dropped_path("a/b", "/a/b"));
}

TEST_F(DroppedFile, ExtensionKindAndSize) {
  const std::string md = file("notes.md", 1);
  const std::string bare = file("sans_extension", 1);
  const std::string exact = file("exact.txt", kDropMaxBytes);
  const std::string over = file("over.txt", kDropMaxBytes + 1);
  const auto folder = dir_.path() / "dossier.csv";
  std::filesystem::create_directory(folder);
  const std::string missing = (dir_.path() / "parti.csv").string();
  const auto d = drop({md, bare, exact, over, folder.string(), missing});
  EXPECT_EQ(refusal(d, md), "Format non pris en charge : " + md);
  EXPECT_EQ(refusal(d, bare), "Format non pris en charge : " + bare);
  EXPECT_EQ(refusal(d, exact), "read " + std::to_string(kDropMaxBytes));
  EXPECT_EQ(refusal(d, over), "Fichier trop volumineux (plus de 20 Mo) : " + over);
  EXPECT_EQ(refusal(d, folder.string()), "Ce n'est pas un fichier : " + folder.string());
  EXPECT_EQ(refusal(d, missing).rfind("Fichier illisible (", 0), 0u);
  EXPECT_NE(refusal(d, missing).find(") : " + missing), std::string::npos);
}

TEST_F(DroppedFile, ReadsThroughTheWindowRecord) {
  const std::string a = file("window.txt", 5);
  shell::remember_dropped_paths({a});
  auto r = read_dropped_file(a);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size(), 5u);
  shell::remember_dropped_paths({});
  EXPECT_FALSE(read_dropped_file(a).ok());
}

}  // namespace
}  // namespace nvs::import
