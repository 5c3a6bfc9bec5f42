# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DHEADER=<include> -DNAME=<qualified constant> -P EmbedText.cmake
# Writes a source file that defines NAME (a std::string_view declared in
# HEADER) as the exact bytes of INPUT, in a raw string literal.
file(READ "${INPUT}" text)
set(delimiter "rz_embed")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string terminator )${delimiter}\"")
endif()
string(REGEX MATCH "^(.*)::([^:]+)$" qualified "${NAME}")
set(namespace "${CMAKE_MATCH_1}")
set(constant "${CMAKE_MATCH_2}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; edit that file instead.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace ${namespace} {\n\n"
  "const std::string_view ${constant} = R\"${delimiter}(${text})${delimiter}\";\n\n"
  "}  // namespace ${namespace}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
