# halvesta_embed(<target> <namespace> <symbol> FILES f1 f2 ...)
# Generates a C++ source holding the bytes of each file, byte-exact, with a lookup table of
# {relative name, pointer, size}. Used for migrations, schemas, prompts and web assets.
function(halvesta_embed target ns symbol)
  cmake_parse_arguments(E "" "BASE" "FILES" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${symbol}_embedded.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNS=${ns} -DSYMBOL=${symbol} -DBASE=${E_BASE}
            "-DFILES=${E_FILES}" -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    DEPENDS ${E_FILES} ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
