# Checks that no test file's `using namespace` reaches the next file of its unit (the suites are
# compiled a few files at a time as one unit): in every ROOT/<suite>/*_test.cpp, a using-directive
# at the start of a line must follow the opening of a named namespace of the file's own.
#   cmake -DROOT=<tests folder> -P check_test_namespaces.cmake
# Prints "file:line: using namespace outside the file's own namespace" for each and fails.
cmake_minimum_required(VERSION 3.25)
file(GLOB files RELATIVE "${ROOT}" "${ROOT}/*/*_test.cpp")
list(SORT files)
set(failures 0)
foreach(file IN LISTS files)
  file(STRINGS "${ROOT}/${file}" lines)
  set(line_no 0)
  set(inside FALSE)
  foreach(line IN LISTS lines)
    math(EXPR line_no "${line_no} + 1")
    if(line MATCHES "^namespace [A-Za-z_][A-Za-z0-9_:]* {")
      set(inside TRUE)
    elseif(line MATCHES "^using namespace " AND NOT inside)
      message("${file}:${line_no}: using namespace outside the file's own namespace")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} using-directive(s) would reach the next file of a unit")
endif()
message("test files: every using-directive stays in its file")
