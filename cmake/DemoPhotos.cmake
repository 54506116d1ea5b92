# The demo project's photographs, made at build time from an installed Debian package (nothing
# binary is committed), and placed as the resource folder "resources/demo" beside the binaries.
set(HALVESTA_DEMO_DIR "${PROJECT_BINARY_DIR}/resources/demo")
add_custom_command(OUTPUT "${HALVESTA_DEMO_DIR}/LICENSE.txt"
                   COMMAND sh "${PROJECT_SOURCE_DIR}/scripts/make_demo_photos.sh" "${HALVESTA_DEMO_DIR}"
                   DEPENDS "${PROJECT_SOURCE_DIR}/scripts/make_demo_photos.sh"
                   COMMENT "Demo photographs" VERBATIM)
add_custom_target(halvesta_demo_photos DEPENDS "${HALVESTA_DEMO_DIR}/LICENSE.txt")

# Installed as <prefix>/share/halvesta/demo, where the installed programs find their resources.
install(DIRECTORY "${HALVESTA_DEMO_DIR}" DESTINATION share/halvesta)

# Copies the demo folder to "resources/demo" in the directory of `target`'s binary.
function(halvesta_resources_beside target)
  add_dependencies(${target} halvesta_demo_photos)
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND "${CMAKE_COMMAND}" -E copy_directory "${HALVESTA_DEMO_DIR}"
                             "$<TARGET_FILE_DIR:${target}>/resources/demo" VERBATIM)
endfunction()
