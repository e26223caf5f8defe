/*
 * Ties a uniquely named folder to the lifetime of an object, and adds two helpers that write and
 * read whole files as unchanged bytes.
 */
#pragma once
// A fresh temporary folder, removed with its content at the end of the test.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace nvs::testing {

class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "nvs-test") {
    // mkdtemp replaces the six X's in place, so it needs a writable string that ends in them.
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    path_ = ::mkdtemp(templ.data());
  }
  ~ScratchDir() {
    // With an error code remove_all does not throw on a file error; an exception leaving the
    // destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, std::string_view content) {
  // Missing parent folders are created, and an existing file is replaced, not appended to.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace nvs::testing
