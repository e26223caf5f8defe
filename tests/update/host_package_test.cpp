// The shipped back end (`nivaloe-host call`) inspects packages against the built-in publisher keys
// only: a package signed with any other key under the publisher's key id is refused.

#include <gtest/gtest.h>

#include "support/host_call.h"
#include "update/package_fixture.h"

namespace nvs::update {
namespace {

using nvs::testing::ScratchDir;

// The exit code and the standard output of a success, the standard error otherwise.
std::pair<int, std::string> host_call(const ScratchDir& dir, const std::string& name, const std::string& args) {
  const auto run = nvs::testing::run_host(dir.path() / "data", {name, args});
  return {run.code, run.code == 0 ? run.out : run.err};
}

TEST(HostPackage, ShippedProgramChecksTheBuiltInKeysAndNeverReplacesItself) {
  ScratchDir dir;
  testing::TestKey key;
  const std::string exe = "exécutable";
  const auto path = dir.path() / "p.nvs";
  testing::write_signed_package(path, exe, testing::manifest_for(exe), key);
  const std::string args = R"({"path":")" + path.string() + "\"}";
  const std::filesystem::path host = std::string(NVS_BINARY_DIR) + "/nivaloe-host";
  const auto size_before = std::filesystem::file_size(host);
  // Installing is refused before the package is read: nothing beside the host changes.
  const std::pair<const char*, const char*> refusals[] = {
      {"inspect_nvs_package",
       "Mise à jour refusée : signature invalide, le paquet a été modifié ou ne provient pas de l'éditeur."},
      {"apply_nvs_package",
       "Les mises à jour ne s'installent pas depuis nivaloe-host : ouvrez ce paquet dans la fenêtre de Nivaloe "
       "pour l'installer."},
  };
  for (const auto& [command, refusal] : refusals) {
    auto [code, text] = host_call(dir, command, args);
    EXPECT_EQ(code, 1) << command;
    EXPECT_NE(text.find(refusal), std::string::npos) << text;
  }
  EXPECT_EQ(std::filesystem::file_size(host), size_before);
  for (const char* suffix : {".old", ".maj-en-attente", ".echec"})
    EXPECT_FALSE(std::filesystem::exists(host.string() + suffix)) << suffix;

  auto [none_code, none] = host_call(dir, "get_startup_package", "{}");
  EXPECT_EQ(none_code, 0) << none;
  EXPECT_EQ(none, "null\n");
}

}  // namespace
}  // namespace nvs::update
