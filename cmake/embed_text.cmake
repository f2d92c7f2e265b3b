# cmake -DIN=file -DOUT=file.cpp -DFUNC=name -P embed_text.cmake
# Writes a source defining `std::string_view nolt_local::FUNC()` that returns IN's bytes.
file(READ "${IN}" text)
string(FIND "${text}" ")EMBED\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw-string delimiter")
endif()
set(body "// Generated from ${IN}.\n#include <string_view>\n\nnamespace nolt_local {\n\n")
string(APPEND body "std::string_view ${FUNC}() {\n  return R\"EMBED(${text})EMBED\";\n}\n\n}  // namespace nolt_local\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
