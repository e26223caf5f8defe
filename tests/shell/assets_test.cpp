/*
 * Checks the web page files embedded in the program as a table of compressed entries, from lookup
 * to the answer served. The fixture table, built from a small folder, gives known content for the
 * rules; the application's own table is compared with the ui folder when there is one. A request
 * path is resolved to a key, the entry is decompressed, its content type is chosen, and HTML alone
 * gets a content security policy extended with script digests. Expected bytes are read from the
 * source folders, so no copy of them is kept here.
 */
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "fixture_page_assets.h"
#include "shell/context.h"

namespace fs = std::filesystem;
using namespace nvs::shell;

namespace {

std::string read_file(const fs::path& p) {
  // Binary mode keeps line endings as they are on Windows; the comparisons are byte for byte.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const fs::path kFixtureDir = fs::path(NVS_TEST_SOURCE_DIR) / "shell" / "fixture_page";
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// Every file of `dir` is in `table` under "/relative/path" and decompresses to the same bytes.
void expect_table_matches_folder(const AssetTable& table, const fs::path& dir) {
  std::set<std::string> keys;
  for (auto k : asset_keys(table)) keys.insert(std::string(k));
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // generic_string() gives forward slashes on every platform, as the keys have: the file
    // sub/index.html becomes "/sub/index.html".
    const std::string key = "/" + fs::relative(e.path(), dir).generic_string();
    ASSERT_TRUE(keys.count(key)) << key;
    auto bytes = asset_bytes(table, key);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, read_file(e.path())) << key;
  }
  // Each file was found among the keys, so equal counts also prove that the table holds no entry
  // without a file.
  EXPECT_EQ(files, keys.size());
}

std::string sha256_digest(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  // A SHA-256 digest is 32 bytes, which makes 44 base64 characters. EVP_EncodeBlock also writes a
  // final NUL, so the buffer needs at least 45 bytes; the resize then cuts it to the returned
  // length.
  std::string b64(64, '\0');
  b64.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(len))));
  return "'sha256-" + b64 + "'";
}

}  // namespace

TEST(EmbeddedAssets, FixtureFilesDecompressToTheirExactBytes) {
  expect_table_matches_folder(nvs::test::fixture_page_assets(), kFixtureDir);
}

TEST(EmbeddedAssets, ApplicationPageMatchesUiFolder) {
  const fs::path ui = fs::path(NVS_SOURCE_DIR) / "ui";
  // Without the folder the table has to be empty, which is checked before the test is skipped.
  if (!fs::is_directory(ui)) {
    EXPECT_TRUE(ui_assets().entries.empty());
    GTEST_SKIP() << "no ui/ folder in this tree";
  }
  expect_table_matches_folder(ui_assets(), ui);
}

TEST(EmbeddedAssets, ServingRules) {
  const auto& table = nvs::test::fixture_page_assets();
  const std::string page = read_file(kFixtureDir / "index.html");
  struct Case {
    std::string path, key, type;
  };
  // A path that matches nothing gets the main page and not an error. Dot segments are not
  // resolved, so "/a/../main.js" gives the page and not the script. A query or a final slash is
  // dropped, %6D is decoded to "m", and a folder or a name without ".html" finds its page.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/nothing", "/index.html", "text/html"},
      {"/a/../main.js", "/index.html", "text/html"},
      {"/./main.js", "/index.html", "text/html"},
      {"/main.js", "/main.js", "text/javascript"},
      {"/main.js/", "/main.js", "text/javascript"},
      {"/main.js?v=2", "/main.js", "text/javascript"},
      {"/%6Dain.js", "/main.js", "text/javascript"},
      {"/styles.css", "/styles.css", "text/css"},
      {"/pixel.png", "/pixel.png", "image/png"},
      {"/sub", "/sub/index.html", "text/html"},
      {"/sub/", "/sub/index.html", "text/html"},
      {"/sub/index", "/sub/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = serve_asset(table, c.path, kPolicy);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->key, c.key);
    EXPECT_EQ(r->content_type, c.type);
    EXPECT_EQ(r->csp.has_value(), c.type == "text/html");
    // substr(1) removes the leading slash: joined as "/main.js", the key would count as an
    // absolute path and replace the folder.
    EXPECT_EQ(r->bytes, read_file(kFixtureDir / c.key.substr(1)));
  }
}

TEST(EmbeddedAssets, HtmlPolicyCarriesScriptDigestsAndKeepsOtherDirectives) {
  auto r = serve_asset(nvs::test::fixture_page_assets(), "/", kPolicy);
  ASSERT_TRUE(r.ok());
  const std::string digest = sha256_digest(read_file(kFixtureDir / "main.js"));
  // The digest is added at the end of script-src, and the directives around it keep their text and
  // order.
  EXPECT_EQ(*r->csp,
            "default-src 'self'; script-src 'self' " + digest + "; style-src 'self' 'unsafe-inline'");
}

TEST(EmbeddedAssets, ConfiguredPolicyHasItsNineDirectives) {
  auto ctx = generated_context(nvs::test::fixture_page_assets());
  ASSERT_TRUE(ctx.ok());
  auto r = serve_asset(*ctx->assets, "/", ctx->csp);
  ASSERT_TRUE(r.ok());
  const std::string& csp = *r->csp;
  // script-src and connect-src are left open at the end because more sources may follow the part
  // compared.
  for (const char* d :
       {"default-src 'self'; ", "script-src 'self' 'sha256-", "style-src 'self' 'unsafe-inline'; ",
        "font-src 'self'; ", "img-src 'self' data: blob:; ", "connect-src 'self'"}) {
    EXPECT_NE(csp.find(d), std::string::npos) << d;
  }
  // Frames come from the extension panels' origin and nowhere else; forms post nowhere and no base
  // element moves the page's addresses.
  EXPECT_TRUE(csp.ends_with("; frame-src nvsext://localhost; form-action 'none'; base-uri 'none'")) << csp;
  // Nine directives with eight separators between them and none after the last.
  EXPECT_EQ(std::count(csp.begin(), csp.end(), ';'), 8);
}

TEST(EmbeddedAssets, MissingPageAndCorruptStreamsFail) {
  // The fallback to the main page needs that page: an empty table gives an error.
  EXPECT_FALSE(serve_asset(AssetTable{}, "/", kPolicy).ok());

  static const unsigned char junk[] = {0xff, 0x00, 0x13, 0x37};
  static const AssetEntry entries[] = {{"/index.html", junk, sizeof junk, ""}};
  AssetTable corrupt{entries};
  EXPECT_FALSE(asset_bytes(corrupt, "/index.html").has_value());
  EXPECT_FALSE(serve_asset(corrupt, "/", kPolicy).ok());
  // asset_bytes looks up the exact key, without the fallback to the main page that serve_asset
  // has.
  EXPECT_FALSE(asset_bytes(corrupt, "/other").has_value());
}

TEST(EmbeddedAssets, ContentTypeFromSignatureBeforeExtension) {
  EXPECT_EQ(asset_content_type("/fonts/a.woff2", "wOF2xxxx"), "font/woff2");
  EXPECT_EQ(asset_content_type("/fonts/a.bin", "wOFFxxxx"), "font/woff");
  // The first bytes win over the name: a PNG signature in a ".js" file gives image/png.
  EXPECT_EQ(asset_content_type("/x.js", std::string("\x89PNG\r\n\x1a\n", 8)), "image/png");
  EXPECT_EQ(asset_content_type("/LICENSE.md", "# Licence"), "text/html");
}
