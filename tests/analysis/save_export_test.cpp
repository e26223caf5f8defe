/*
 * Checks how an export is saved: a dialog function supplies the destination, the choice is turned
 * into a local path, and the text is written there. The dialog is replaced by small functions that
 * return a fixed answer, so no window is needed. Files go to the fixture's scratch directory,
 * where counting entries reveals anything a save leaves behind.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "analysis/save_export.h"
#include "support/sandbox.h"

namespace nvs::analysis {
namespace {

// Binary mode keeps the bytes as written, so \r\n and the byte order mark can be compared exactly.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds a dialog that returns the given choice, nullopt standing for a cancelled one. If asked is
// set, it receives the suggested name, and it must outlive the returned function, which keeps the
// bare pointer.
SaveDialogFn answering(std::optional<std::string> choice, std::string* asked = nullptr) {
  return [choice, asked](const std::string& suggested) -> Result<std::optional<std::string>, std::string> {
    if (asked) *asked = suggested;
    return choice;
  };
}

class SaveExport : public ::testing::Test {
 protected:
  std::filesystem::path file(const char* name) { return dir_.path() / name; }
  std::size_t entries() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_.path()),
                                                  std::filesystem::directory_iterator()));
  }
  ::nvs::testing::ScratchDir dir_{"nvs-save-export"};
};

TEST_F(SaveExport, CancelledDialogAnswersNullAndWritesNothing) {
  std::string asked;
  auto r = save_export_file("data", "Combe_tout_2025-03-04.csv", answering(std::nullopt, &asked));
  ASSERT_TRUE(r.ok());
  // Cancelling is a success without a value, distinct from an error.
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(asked, "Combe_tout_2025-03-04.csv");
  EXPECT_EQ(entries(), 0u);
}

TEST_F(SaveExport, WritesTheWholeTextAndReplacesAnExistingFile) {
  const auto path = file("export.csv");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the save begins.
  std::ofstream(path) << "an older and much longer content that must go away";
  const std::string content = "\xEF\xBB\xBFPoint;Serie\r\nA;Primary\r\n";
  auto r = save_export_file(content, "x.csv", answering(path.string()));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(**r, path.string());
  EXPECT_EQ(read_file(path), content);
  EXPECT_EQ(entries(), 1u) << "no temporary file left behind";

  const auto empty = file("vide.txt");
  auto e = save_export_file("", "vide.txt", answering("file://" + empty.string()));
  ASSERT_TRUE(e.ok());
  // The answer repeats the choice as the dialog gave it, URL form included, although the file was
  // written at the local path.
  EXPECT_EQ(**e, "file://" + empty.string());
  EXPECT_TRUE(std::filesystem::exists(empty));
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
}

TEST_F(SaveExport, FailedWriteLeavesTheOldFileUnchanged) {
  const auto path = file("export.csv");
  std::ofstream(path) << "old content";
  // A file size limit makes the write fail part-way.
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignoring it lets the write
  // fail with an error code instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so the process can raise it again afterwards. The 4096 bytes
  // of the export are far beyond 16.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = save_export_file(std::string(4096, 'x'), "x.csv", answering(path.string()));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // The limit and the handler apply to the whole process, so they are put back before the
  // assertions, which may leave the test early.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "L'export n'a pas pu être écrit dans « " + path.string() +
                                     " » : le fichier dépasse la taille permise (erreur système 27)");
  EXPECT_EQ(read_file(path), "old content");
  // Only the old file remains: the failed attempt leaves no partial file beside it.
  EXPECT_EQ(entries(), 1u);

  auto missing = save_export_file("x", "x.csv", answering((dir_.path() / "gone" / "x.csv").string()));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().display().find("le dossier ou le fichier n'existe pas (erreur système 2)"),
            std::string::npos);
}

TEST_F(SaveExport, UrlsAndDialogFailures) {
  // Percent sequences are decoded in file URLs, where an empty host and "localhost" both mean this
  // machine. Plain paths pass through unchanged, even relative ones.
  const std::pair<const char*, const char*> paths[] = {
      {"/tmp/a b.csv", "/tmp/a b.csv"},
      {"file:///tmp/a%20b.csv", "/tmp/a b.csv"},
      {"file://localhost/tmp/x.csv", "/tmp/x.csv"},
      {"relatif.csv", "relatif.csv"},
  };
  for (const auto& [chosen, local] : paths) {
    auto r = local_path_of_choice(chosen);
    ASSERT_TRUE(r.ok()) << chosen;
    EXPECT_EQ(*r, local);
  }
  EXPECT_EQ(local_path_of_choice("https://example.org/x.csv").error(), "cannot use a URL to load files on desktop and iOS");
  EXPECT_EQ(local_path_of_choice("file://server/x.csv").error(), "invalid file URL");

  auto url = save_export_file("x", "x.csv", answering("https://example.org/x.csv"));
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().display(),
            "L'export n'a pas pu être écrit dans « https://example.org/x.csv » : cannot use a URL to load files on "
            "desktop and iOS");

  SaveDialogFn broken = [](const std::string&) -> Result<std::optional<std::string>, std::string> {
    return err(std::string("no window"));
  };
  // A failing dialog gets its own message, which names no destination because none was chosen.
  auto interrupted = save_export_file("x", "x.csv", broken);
  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(interrupted.error().display(), "Enregistrement interrompu : no window");
}

}  // namespace
}  // namespace nvs::analysis
