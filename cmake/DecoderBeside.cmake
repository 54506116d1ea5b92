# The programs find the image decoder helper beside themselves only (src/platform/image_tool.h),
# as the installed layout has it, so the build tree puts a copy of the helper in the folder of every
# program that may run it. One copy per folder, made again whenever the helper is rebuilt.
function(halvesta_decoder_beside target)
  get_target_property(dir ${target} BINARY_DIR)
  string(MAKE_C_IDENTIFIER "halvesta_decoder_in_${dir}" copy)
  if(NOT TARGET ${copy})
    add_custom_command(OUTPUT "${dir}/halvesta-decoder"
                       COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:halvesta-decoder>" "${dir}/halvesta-decoder"
                       DEPENDS halvesta-decoder VERBATIM)
    add_custom_target(${copy} DEPENDS "${dir}/halvesta-decoder")
  endif()
  add_dependencies(${target} ${copy})
endfunction()
