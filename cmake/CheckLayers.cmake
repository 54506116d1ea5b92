# Checks that every include of src/ and local-domain/src/ points down the layers:
#   cmake -DROOT=<tree> -P CheckLayers.cmake
# A library may include only its own folder and the layers below it; local-domain only base.
# Every layer has a rank of its own, so two layers that include each other (a cycle) always have
# one include pointing upward. A source in a folder of src/ that names no layer, or an include of
# such a folder, is refused too: a folder left out of the list would escape the check.
# Prints one line per include that runs upward or names no layer ("file:line: includes \"x\"") and
# per source outside the layers ("file: in a folder that is no layer"), and fails when there is any.
cmake_minimum_required(VERSION 3.25)
get_filename_component(ROOT "${ROOT}" ABSOLUTE)
# The layers, bottom to top. A folder of src/ is one layer; a subfolder named here (for example
# memory/scope, the records and reads of a subsystem that a lower layer needs) is a layer of its own.
set(layers base platform store engine/promotion images vision/observations cloud agent
    policy/binding memory/scope vision/reservations providers/conversation creative_context/binding
    bridges/records agent/projection
    pipeline import canvas publishing review
    policy providers vision tools creative_context bridges memory knowledge engine
    shell platform/gtk app)

# The layer of a path relative to src/ (a file or an include), or "" when it names none.
function(layer_of rel out)
  string(REPLACE "/" ";" parts "${rel}")
  list(LENGTH parts n)
  list(GET parts 0 top)
  set(result "")
  if(n GREATER 1)
    set(result "${top}")
    list(GET parts 1 second)
    if(n GREATER 2 AND "${top}/${second}" IN_LIST layers)
      set(result "${top}/${second}")
    endif()
  endif()
  if(NOT result IN_LIST layers)
    set(result "")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(rank_of layer out)
  list(FIND layers "${layer}" i)
  set(${out} ${i} PARENT_SCOPE)
endfunction()

set(failures 0)
function(report where what)
  message("${where}: ${what}")
  math(EXPR n "${failures} + 1")
  set(failures ${n} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/src/*.h" "${ROOT}/src/*.cpp"
     "${ROOT}/local-domain/src/*.h" "${ROOT}/local-domain/src/*.cpp")
list(SORT sources)
foreach(file IN LISTS sources)
  file(STRINGS "${ROOT}/${file}" lines)
  set(line_no 0)
  string(REGEX REPLACE "^src/" "" rel "${file}")
  if(file MATCHES "^local-domain/")
    set(own "local-domain")
  else()
    layer_of("${rel}" own)
    if(own STREQUAL "")
      report("${file}" "in a folder that is no layer")
      continue()
    endif()
  endif()
  foreach(line IN LISTS lines)
    math(EXPR line_no "${line_no} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(inc "${CMAKE_MATCH_1}")
    if(own STREQUAL "local-domain")
      # Its own headers (no folder) and base only.
      if(inc MATCHES "/" AND NOT inc MATCHES "^base/")
        report("${file}:${line_no}" "includes \"${inc}\"")
      endif()
      continue()
    endif()
    layer_of("${inc}" target)
    if(target STREQUAL "")
      # An include of no folder is a header beside the file or outside src/; one of a folder must
      # name a layer.
      if(inc MATCHES "/")
        report("${file}:${line_no}" "includes \"${inc}\"")
      endif()
      continue()
    endif()
    rank_of("${own}" own_rank)
    rank_of("${target}" target_rank)
    if(target_rank GREATER own_rank)
      report("${file}:${line_no}" "includes \"${inc}\"")
    endif()
  endforeach()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include(s) point up the layers or name no layer (see design.md, section 2)")
endif()
message("layers: every include points down")
