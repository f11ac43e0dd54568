# Writes INPUT's bytes as a constant array into the C++ source OUTPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
math(EXPR size "${hex_length} / 2")
file(WRITE "${OUTPUT}" "// Generated from the application icon; do not edit.\n#include <cstddef>\n#include <cstdint>\nnamespace qv {\nextern const std::uint8_t kDefaultIconPng[] = {${bytes}};\nextern const std::size_t kDefaultIconPngSize = ${size};\n}\n")
