#pragma once
// A data folder with extensions made of the test extension's variants, and a host over it whose
// "[nvs] extension" lines are kept.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "extensions/native.h"
#include "extensions/registry.h"
#include "store/schema.h"
#include "support/sandbox.h"

namespace nvs::testing {

namespace fs = std::filesystem;

// The built variant of the test extension: "normal", "api2", "refuse", "no_call", "images", "bare".
inline fs::path test_extension(const std::string& variant) {
  return fs::path(NVS_TEST_EXTENSION_DIR) / (variant + ".so");
}

inline std::string manifest_json(const std::string& id, const std::string& library = "lib/demo.so",
                                 const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":"Démo","version":"1.0.0","api_version":1,"library":")" + library +
         "\"" + extra + "}";
}

class ExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir.path() / "data";
    fs::create_directories(data);
    auto conn = store::open_store(data, "nivaloe.sqlite3");
    ASSERT_TRUE(conn.ok());
  }

  // An extension folder in the data folder's root: the manifest, the variant's library at lib/demo.so.
  fs::path install(const std::string& id, const std::string& variant = "normal",
                   const std::string& extra = "") {
    const fs::path folder = data / "extensions" / id;
    fs::create_directories(folder / "lib");
    write_file(folder / "manifest.json", manifest_json(id, "lib/demo.so", extra));
    fs::copy_file(test_extension(variant), folder / "lib" / "demo.so", fs::copy_options::overwrite_existing);
    return folder;
  }

  std::shared_ptr<extensions::ExtensionHost> make_host() {
    auto h = extensions::create_extension_host(data, data / "nivaloe.sqlite3", std::nullopt);
    h->out = [this](std::string_view line) {
      std::lock_guard lock(lines_mutex);
      lines.emplace_back(line);
    };
    h->err = h->out;
    return h;
  }

  // The host over the data folder, scanned.
  extensions::ExtensionHost& scanned() {
    if (!host) host = make_host();
    extensions::rescan_extensions(*host);
    return *host;
  }

  extensions::ExtensionInfo info(const std::string& id) {
    for (auto& i : extensions::snapshot_extensions(*host))
      if (i.id == id) return i;
    ADD_FAILURE() << "no entry " << id;
    return {};
  }

  extensions::ExtensionInfo info_after_scan(const std::string& id) {
    scanned();
    return info(id);
  }

  // The test extension's journal lines for an extension.
  std::vector<std::string> journal(const std::string& id) {
    const std::string text = read_file(data / "extensions-donnees" / id / "journal.txt");
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto nl = text.find('\n', pos);
      out.push_back(text.substr(pos, nl - pos));
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
  long count(const std::vector<std::string>& lines_of, const std::string& line) {
    return std::count(lines_of.begin(), lines_of.end(), line);
  }

  std::vector<std::string> printed() {
    std::lock_guard lock(lines_mutex);
    return lines;
  }

  ScratchDir dir;
  fs::path data;
  std::shared_ptr<extensions::ExtensionHost> host;
  std::mutex lines_mutex;
  std::vector<std::string> lines;
};

}  // namespace nvs::testing
