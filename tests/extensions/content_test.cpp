// The panels' content: path decoding, containment, content types, the fixed policy, empty 404s.

#include "extensions/content.h"

#include <gtest/gtest.h>

#include "extension_fixture.h"
#include "extensions/enabling.h"

namespace nvs::testing {
namespace {

using extensions::ContentResponse;
using extensions::serve_extension_content;

class PanelContent : public ExtensionTest {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    ui = install("demo", "images", R"(,"ui_entry":"index.html")") / "ui";
    write_file(ui / "index.html", "<!doctype html><p>panneau</p>");
    write_file(ui / "app.js", "window.x = 1;");
    write_file(ui / "style.css", "p{}");
    write_file(ui / "sub" / "x.json", "{}");
    write_file(ui / "café.txt", "é");
    write_file(ui / "100%.txt", "cent");
    write_file(ui / "anim.gif", "GIF89a");
    write_file(ui / "logo.svg", "<svg/>");
    write_file(ui / "police.woff2", "wOF2");
    write_file(dir.path() / "secret.html", "secret");
    write_file(dir.path() / "secret.png", "secret");
    fs::create_symlink(dir.path() / "secret.html", ui / "fuite.html");
    // A folder without manifest is listed in error; its panel files are still served.
    write_file(data / "extensions" / "cassee" / "ui" / "index.html", "cassée");
    auto& h = scanned();
    // The image writer fills its data folder when loaded.
    ASSERT_EQ(extensions::set_extension_enabled_blocking(h, "demo", true)->state,
              extensions::ExtensionState::active());
    const fs::path images = data / "extensions-donnees" / "demo";
    write_file(images / "image.svg", "<svg/>");
    fs::create_symlink(dir.path() / "secret.png", images / "lien.png");
  }

  ContentResponse get(std::string_view path) { return serve_extension_content(host.get(), path); }

  fs::path ui;
};

std::vector<std::pair<std::string, std::string>> headers_for(const std::string& type) {
  return {{"Content-Type", type},
          {"Content-Security-Policy",
           "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
           "blob:"}};
}

TEST_F(PanelContent, ServesPanelFilesWithExactlyTwoHeaders) {
  const auto page = get("/demo/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers, headers_for("text/html; charset=utf-8"));
  EXPECT_EQ(page.body, "<!doctype html><p>panneau</p>");

  const std::pair<const char*, const char*> cases[] = {
      {"demo/app.js", "text/javascript; charset=utf-8"},
      {"///demo/style.css", "text/css; charset=utf-8"},
      {"/demo/sub%2Fx.json", "application/json"},
      {"/demo%2Fsub/x.json", "application/json"},  // a decoded slash splits the identifier too
      {"/demo/caf%C3%A9.txt", "application/octet-stream"},
      {"/demo/100%.txt", "application/octet-stream"},  // a "%" without two digits stays
      {"/demo/anim.gif", "application/octet-stream"},
      {"/demo/logo.svg", "image/svg+xml"},
      {"/demo/police.woff2", "font/woff2"},
      {"/demo/_donnees/carte.png", "image/png"},
      {"/demo/_donnees/photo.JPG", "application/octet-stream"},  // passes as a jpg, typed as written
      {"/cassee/index.html", "text/html; charset=utf-8"},
  };
  for (const auto& [path, type] : cases) {
    const auto r = get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers, headers_for(type)) << path;
    EXPECT_FALSE(r.body.empty()) << path;
  }
  EXPECT_EQ(get("/demo/caf%C3%A9.txt").body, "é");
}

TEST_F(PanelContent, EveryRefusalIsTheSameEmptyNotFound) {
  const char* refused[] = {
      "/demo/../manifest.json",
      "/demo/%2E%2E/manifest.json",
      "/demo/sub/../../lib/demo.so",
      "/demo/fuite.html",  // a link inside ui that leads outside
      "/demo/",            // the ui folder itself
      "/demo",             // no path after the identifier
      "",
      "/inconnue/index.html",
      "/demo/absent.html",
      "/demo/_donnees/anim.gif",  // only png and jpg images from the data folder
      "/demo/_donnees/image.svg",
      "/demo/_donnees/lien.png",  // leads outside the data folder
      "/demo/_donnees/../../../secret.png",
      "/cassee/_donnees/carte.png",  // no data folder
      "/demo/%00index.html",
  };
  for (const char* path : refused) {
    const auto r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(r.headers.empty()) << path;
    EXPECT_TRUE(r.body.empty()) << path;
  }
  // Before setup hands the host over.
  EXPECT_EQ(serve_extension_content(nullptr, "/demo/index.html").status, 404);
}

TEST_F(PanelContent, AnIdentifierThatIsNoFolderNameServesNoImage) {
  // A manifest whose id climbs would make the data folder itself the image folder.
  write_file(data / "extensions" / "piege" / "manifest.json", manifest_json(".."));
  write_file(data / "fuite.png", "pas une image d'extension");
  scanned();
  for (const char* path : {"/../_donnees/fuite.png", "/%2E%2E/_donnees/fuite.png"}) {
    const auto r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(r.body.empty()) << path;
  }
}

TEST_F(PanelContent, QueryIsNotPartOfThePath) {
  // The shell hands over the path alone; a "?" reaching here is part of a file name.
  EXPECT_EQ(get("/demo/index.html?x=1").status, 404);
  write_file(ui / "q?.html", "q");
  EXPECT_EQ(get("/demo/q%3F.html").status, 200);
}

}  // namespace
}  // namespace nvs::testing
