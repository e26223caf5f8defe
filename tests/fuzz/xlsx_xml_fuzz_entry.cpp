// Fuzz entry of the XML of workbook parts: the bytes parsed as one part in chunks of 64 KiB and in
// chunks of a few bytes give the same events, or the same kind of refusal.

#include <cstddef>
#include <cstdint>
#include <string>

#include "xlsx/xml_part.h"
#include "xlsx_fuzz_entry.h"

namespace nvs::fuzz {

namespace {

class Bytes : public xlsx::ByteSource {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::int64_t read(char* buf, std::size_t n) override {
    const std::size_t k = n < size_ - at_ ? n : size_ - at_;
    for (std::size_t i = 0; i < k; ++i) buf[i] = static_cast<char>(data_[at_ + i]);
    at_ += k;
    return static_cast<std::int64_t>(k);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The events written out, a text's pieces joined.
class Trace : public xlsx::XmlSink {
 public:
  void on(const xlsx::XmlEvent& e) override {
    if (e.kind == xlsx::XmlEvent::Kind::Text) {
      if (!in_text_) out += "\x01" + std::to_string(e.depth) + ":";
      in_text_ = true;
      out += e.text;
      return;
    }
    in_text_ = false;
    out += e.kind == xlsx::XmlEvent::Kind::Start ? "\x02" : "\x03";
    out += std::to_string(e.depth) + ":" + std::string(e.name);
    if (e.kind == xlsx::XmlEvent::Kind::Start) out += "=" + std::string(e.attributes.get_or_empty("r"));
  }
  bool halted() const override { return false; }
  std::string out;

 private:
  bool in_text_ = false;
};

std::string trace(const std::uint8_t* data, std::size_t size, std::size_t chunk) {
  Bytes source(data, size);
  Trace sink;
  const auto problem = xlsx::parse_xml(source, chunk, sink);
  // A refused part is dropped whole: what came before the refusal does not matter, nor where expat
  // saw that it was not well-formed (a character cut at a chunk's end can move that by a byte).
  if (problem) return "\x04" + std::to_string(static_cast<int>(problem->failure));
  return sink.out;
}

}  // namespace

int xlsx_xml_one_input(const std::uint8_t* data, std::size_t size) {
  if (trace(data, size, 1u << 16) != trace(data, size, 1 + size % 5)) __builtin_trap();
  return 0;
}

}  // namespace nvs::fuzz

#ifdef NVS_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return nvs::fuzz::xlsx_xml_one_input(data, size);
}
#endif
