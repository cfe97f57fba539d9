# Writes a C++ source file that holds the text of a file, for programs that
# must not depend on where they are run from.
#   cmake -DINPUT=file.js -DOUTPUT=out.cc -DSYMBOL=vk::script::kPreludeSource -P embed_text.cmake
# defines `extern const std::u16string_view SYMBOL` (its header declares it):
# the text in UTF-16, the script engine's own form, so that making an engine
# string of it is a copy.
foreach(var INPUT OUTPUT SYMBOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_text.cmake: ${var} is not set")
  endif()
endforeach()
file(READ "${INPUT}" text)
# A raw string literal whose delimiter the text does not hold.
set(delimiter "embed")
set(n 0)
while(1)
  string(FIND "${text}" ")${delimiter}\"" at)
  if(at EQUAL -1)
    break()
  endif()
  math(EXPR n "${n} + 1")
  set(delimiter "embed${n}")
endwhile()
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${SYMBOL}")
set(namespace "${CMAKE_MATCH_1}")
set(name "${CMAKE_MATCH_2}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <string_view>\n"
  "namespace ${namespace} {\n"
  "extern const std::u16string_view ${name};\n"
  "const std::u16string_view ${name} = uR\"${delimiter}(${text})${delimiter}\";\n"
  "}  // namespace ${namespace}\n")
# Only a changed text touches the output, so nothing rebuilds without cause.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
