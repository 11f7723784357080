# Under Wine the suite runs inside a wrapper that mounts a small tmpfs for the full-disk case.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set_property(TARGET test_files PROPERTY CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/full-disk-run;${CMAKE_SOURCE_DIR}/cmake/wine-run;${VK_WINE_PREFIX}")
endif()
