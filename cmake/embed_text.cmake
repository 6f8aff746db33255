# Turns a text file into a C++ source file that defines its bytes as a constant, so that a
# document kept in the source tree is compiled into the program without any runtime file access
# or compiler-specific embedding. Run as a script:
#   cmake -DINPUT=<text file> -DOUTPUT=<.cpp> -DNAMESPACE=<ns> -DSYMBOL=<name> -P embed_text.cmake
# The output defines `const char SYMBOL[]` (the bytes, then the NUL of a string literal) and
# `const std::size_t SYMBOL_size` (the byte count without the NUL) in namespace NAMESPACE; a
# header of the consumer declares both.
foreach(var INPUT OUTPUT NAMESPACE SYMBOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_text.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# One string literal of sixteen escaped bytes per line (adjacent literals join into one array);
# CMake's regular expressions have no counted repetition, hence the repeated class.
string(REPEAT "[0-9a-f]" 32 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
string(REGEX REPLACE "([^\n]+)" "    \"\\1\"" bytes "${bytes}")
if(bytes STREQUAL "")
  set(bytes "    \"\"")
endif()

get_filename_component(input_name "${INPUT}" NAME)
set(text "// Generated from ${input_name} by embed_text.cmake; edit the text file, not this one.
#include <cstddef>

namespace ${NAMESPACE} {

extern const char ${SYMBOL}[];
extern const std::size_t ${SYMBOL}_size;

const char ${SYMBOL}[] =
${bytes};
const std::size_t ${SYMBOL}_size = ${size};

}  // namespace ${NAMESPACE}
")
file(WRITE "${OUTPUT}" "${text}")
