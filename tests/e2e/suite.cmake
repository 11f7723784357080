# End to end: the real VorKalimetLauncher.exe under Wine on its own X display, with the test game
# as the release's "Vor Kalimet.exe". On Linux the suite holds the portable startup steps.
include("${CMAKE_CURRENT_LIST_DIR}/../launcher/game/game.cmake")
add_dependencies(test_e2e vk_test_game)
target_compile_definitions(test_e2e PRIVATE
  VK_TEST_GAME_EXE="$<TARGET_FILE:vk_test_game>"
  VK_E2E_ARTIFACTS="${CMAKE_BINARY_DIR}/e2e-artifacts"
  VK_BUILD_MARK="${VK_BUILD_MARK}")
set_tests_properties(e2e PROPERTIES TIMEOUT 600)
if(WIN32)
  add_dependencies(test_e2e VorKalimetLauncher)
  target_compile_definitions(test_e2e PRIVATE VK_LAUNCHER_EXE="$<TARGET_FILE:VorKalimetLauncher>")
  target_link_libraries(test_e2e PRIVATE ws2_32 psapi version "${VK_ZLIB_ARCHIVE}")
  if(CMAKE_CROSSCOMPILING)
    # Its own prefix: Wine's desktop is bound to the display of the first program that needs it.
    set_property(TARGET test_e2e PROPERTY CROSSCOMPILING_EMULATOR
      "${CMAKE_CURRENT_LIST_DIR}/with-display;${CMAKE_SOURCE_DIR}/cmake/wine-run;${CMAKE_BINARY_DIR}/wineprefix-e2e")
  endif()
endif()
