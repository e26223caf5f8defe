#include <string>
#include <string_view>

#include "app/command_args.h"
#include "args_fuzz_entry.h"

namespace nvs::fuzz {

namespace {

// Every answer of a reader is a value or a French sentence "Field : what was expected.".
template <typename R>
void check(const R& answer, std::string_view) {
  if (answer) return;
  const std::string& text = answer.error();
  if (text.find(" : ") == std::string::npos || text.empty() || text.back() != '.' ||
      text.find("invalid") != std::string::npos)
    __builtin_trap();
}

}  // namespace

// First byte: the command whose arguments are read (two of them stream byte arrays); the rest is the
// argument text.
int args_one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kCommands[] = {"create_project", "analyze_elitech_xlsx", "import_elitech_xlsx",
                                                   "preview_delimited"};
  const std::string_view command = kCommands[data[0] % 4];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto args = CommandArgs::parse(command, text);
  if (!args) {
    if (args.error().rfind("Arguments illisibles : ", 0) != 0) __builtin_trap();
    return 0;
  }
  check(args->text("name"), "name");
  check(args->opt_count("max_rows"), "max_rows");
  check(args->bytes("bytes"), "bytes");
  check(args->record_bytes("payload", "bytes"), "payload");
  check(args->texts("point_ids"), "point_ids");
  check(args->number("x"), "x");
  auto value = args->json("payload");
  check(value, "payload");
  if (value) {
    // A value that was read can be copied and written whole.
    const Json copy = *value;
    (void)copy.dump();
  }
  return 0;
}

}  // namespace nvs::fuzz

#ifdef NVS_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return nvs::fuzz::args_one_input(data, size);
}
#endif
