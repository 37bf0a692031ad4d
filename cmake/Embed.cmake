# wendrel_embed_file(OUTPUT_CPP INPUT NAMESPACE FUNCTION): writes a source file that defines
# `std::span<const std::uint8_t> NAMESPACE::FUNCTION()` over the bytes of INPUT. The file is
# written at configure time and again whenever INPUT changes.
function(wendrel_embed_file output input namespace function)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
  file(READ ${input} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
  file(CONFIGURE OUTPUT ${output} CONTENT "// Generated from ${input}; do not edit.
#include <cstdint>
#include <span>

namespace ${namespace} {
namespace {
const std::uint8_t kBytes[] = {
${bytes}
};
}  // namespace

std::span<const std::uint8_t> ${function}() { return kBytes; }

}  // namespace ${namespace}
" @ONLY)
endfunction()
