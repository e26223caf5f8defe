// The shipped back end (`nivaloe-host call`) inspects packages against the built-in publisher keys
// only: a package signed with any other key under the publisher's key id is refused.

#include <gtest/gtest.h>

#include <cstdlib>

#include "update/package_fixture.h"

namespace nvs::update {
namespace {

using nvs::testing::read_file;
using nvs::testing::ScratchDir;

std::pair<int, std::string> host_call(const ScratchDir& dir, const std::string& name, const std::string& args) {
  const std::string cmd = "NVS_DATA_DIR='" + (dir.path() / "data").string() + "' '" + std::string(NVS_BINARY_DIR) +
                          "/nivaloe-host' call " + name + " '" + args + "' >'" + (dir.path() / "out").string() +
                          "' 2>'" + (dir.path() / "err").string() + "'";
  const int status = std::system(cmd.c_str());
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return {code, code == 0 ? read_file(dir.path() / "out") : read_file(dir.path() / "err")};
}

TEST(HostPackage, ShippedProgramChecksTheBuiltInKeys) {
  ScratchDir dir;
  testing::TestKey key;
  const std::string exe = "exécutable";
  const auto path = dir.path() / "p.nvs";
  testing::write_signed_package(path, exe, testing::manifest_for(exe), key);
  auto [code, text] = host_call(dir, "inspect_nvs_package", R"({"path":")" + path.string() + "\"}");
  EXPECT_EQ(code, 1);
  EXPECT_NE(text.find("Mise à jour refusée : signature invalide, le paquet a été modifié ou ne provient pas de "
                      "l'éditeur."),
            std::string::npos)
      << text;

  auto [none_code, none] = host_call(dir, "get_startup_package", "{}");
  EXPECT_EQ(none_code, 0) << none;
  EXPECT_EQ(none, "null\n");
}

}  // namespace
}  // namespace nvs::update
