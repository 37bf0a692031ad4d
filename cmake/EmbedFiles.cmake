# Script mode: writes a C++ source that holds files as constant data.
#
#   cmake -DOUTPUT=out.cpp -DHEADER=dir/name.hpp -DNAMESPACE=ns -DFILES="fn1=path1;fn2=path2" -P EmbedFiles.cmake
#
# Each `fn=path` becomes a function `std::string_view fn()` in namespace `ns` that returns the
# bytes of `path`. The output is rewritten only when its text changed.
cmake_minimum_required(VERSION 3.25)

set(text "// Generated at build time by cmake/EmbedFiles.cmake; do not edit.\n")
string(APPEND text "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n")
set(functions "")
foreach(entry IN LISTS FILES)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR rest "${eq} + 1")
  string(SUBSTRING "${entry}" ${rest} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes a line keeps the generated file readable in a diff tool.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
  # A trailing zero keeps the array non-empty for an empty file; it is not part of the data.
  string(APPEND text "constexpr unsigned char k_${name}[] = {\n${bytes}0x00};\n")
  string(APPEND functions "std::string_view ${name}() {\n"
         "  return {reinterpret_cast<const char*>(k_${name}), ${size}};\n}\n")
endforeach()
string(APPEND text "}  // namespace\n\n${functions}\n}  // namespace ${NAMESPACE}\n")

if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
