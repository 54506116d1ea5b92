# Checks the record schema writer:
#   cmake -DTOOL=<halvesta-record-schema> -DFIXTURES=<dir> -DOUT=<dir> -P check_record_schema.cmake
# writes the sample schema's two headers and compares them with the expected texts;
#   ... -DFAULT=<name> -DSAYS=<text> -P check_record_schema.cmake
# expects <name>.records.json refused (a non-zero status) with SAYS in what the writer printed.
file(MAKE_DIRECTORY "${OUT}")
if(DEFINED FAULT)
  execute_process(COMMAND "${TOOL}" "${FIXTURES}/${FAULT}.records.json" "${OUT}/${FAULT}.records.h"
                          "${OUT}/${FAULT}.declarations.h" "${FAULT}.records.json"
                  RESULT_VARIABLE rc ERROR_VARIABLE said)
  string(FIND "${said}" "${SAYS}" at)
  if(rc EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "${FAULT}: status ${rc}, said \"${said}\"; expected a refusal saying \"${SAYS}\"")
  endif()
  return()
endif()
execute_process(COMMAND "${TOOL}" "${FIXTURES}/sample.records.json" "${OUT}/sample.records.h"
                        "${OUT}/sample.declarations.h" "tests/fixtures/record_schema/sample.records.json"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the sample schema was refused (${rc})")
endif()
foreach(part records declarations)
  file(READ "${OUT}/sample.${part}.h" written)
  file(READ "${FIXTURES}/sample.${part}.h.expected" expected)
  if(NOT written STREQUAL expected)
    message(FATAL_ERROR "sample.${part}.h differs from sample.${part}.h.expected:\n${written}")
  endif()
endforeach()
