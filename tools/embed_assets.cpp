// Build step: writes a C++ source holding every file of a folder, Brotli-compressed, keyed by
// "/relative/path", with the SHA-256 digest of each script file. Usage: embed_assets <out.cpp> <namespace>
// <function> <folder>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string compress(const std::string& in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string script_digest(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: embed_assets <out.cpp> <namespace> <function> <folder>\n";
    return 2;
  }
  const fs::path out_path = argv[1];
  const std::string ns = argv[2], fn = argv[3];
  const fs::path root = argv[4];

  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());

  std::ostringstream src;
  src << "// Generated from " << root.generic_string() << ". Do not edit.\n"
      << "#include \"shell/assets.h\"\n\nnamespace {\n";
  std::ostringstream entries;
  std::size_t index = 0;
  for (const auto& f : files) {
    const std::string bytes = read_file(f);
    const std::string packed = compress(bytes);
    if (packed.empty()) {
      std::cerr << "embed_assets: compression failed for " << f << "\n";
      return 1;
    }
    const std::string key = "/" + fs::relative(f, root).generic_string();
    src << "const unsigned char d" << index << "[] = {";
    for (std::size_t i = 0; i < packed.size(); ++i) {
      if (i % 24 == 0) src << "\n";
      src << static_cast<unsigned>(static_cast<unsigned char>(packed[i])) << ',';
    }
    src << "};\n";
    const bool script = f.extension() == ".js";
    entries << "    {" << cpp_string(key) << ", d" << index << ", sizeof d" << index << ", "
            << cpp_string(script ? script_digest(bytes) : std::string()) << "},\n";
    ++index;
  }
  if (index > 0) {
    src << "const nvs::shell::AssetEntry kEntries[] = {\n" << entries.str() << "};\n";
  }
  src << "}  // namespace\n\nnamespace " << ns << " {\n\nconst nvs::shell::AssetTable& " << fn << "() {\n";
  if (index > 0) {
    src << "  static const nvs::shell::AssetTable table{std::span<const "
           "nvs::shell::AssetEntry>(kEntries)};\n";
  } else {
    src << "  static const nvs::shell::AssetTable table{};\n";
  }
  src << "  return table;\n}\n\n}  // namespace " << ns << "\n";

  fs::create_directories(out_path.parent_path(), ec);
  const fs::path tmp = out_path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << src.str();
    if (!out) {
      std::cerr << "embed_assets: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, out_path, ec);
  if (ec) {
    std::cerr << "embed_assets: " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
