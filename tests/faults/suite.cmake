# The suite starts the engine as a program of its own: unprivileged on Linux, and as the holder of
# an open file on Windows.
include("${CMAKE_CURRENT_LIST_DIR}/../support/update-driver/driver.cmake")
add_dependencies(test_faults vk_update_driver)
set_tests_properties(${name} PROPERTIES TIMEOUT ${vk_suite_timeout})
# Under Wine the runner mounts a small volume to fill and a read-only view for the suite.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set_property(TARGET test_faults PROPERTY CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/with-volumes;${CMAKE_SOURCE_DIR}/cmake/wine-run;${VK_WINE_PREFIX}")
endif()
