# Writes a header that holds a file's bytes as a constexpr array.
function(station_embed_file input output symbol)
  file(READ "${input}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(WRITE "${output}.tmp"
    "#pragma once\n// Generated from ${input}; do not edit.\ninline constexpr unsigned char ${symbol}[] = {${bytes}};\n")
  file(COPY_FILE "${output}.tmp" "${output}" ONLY_IF_DIFFERENT)
  file(REMOVE "${output}.tmp")
endfunction()
