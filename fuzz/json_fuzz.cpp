// Strict JSON reading and record access on arbitrary input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse_json(text);
  if (!value) return 0;
  static const RecordShape shape{{"a", "b", "c", "d"}, 2, 4};
  auto record = Record::open(*value, shape, "struct Fuzz");
  if (record) {
    (void)record->text("a");
    (void)record->u64("b");
    (void)record->u16("c");
    (void)record->optional_text("d");
    (void)record->boolean("a");
  }
  // Whatever was accepted must render again.
  (void)write_json(OrderedJson::parse(value->dump()));
  return 0;
}
