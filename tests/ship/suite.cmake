# The README's "Building a launcher to ship", run as written on the host. It builds vk-release
# natively and the launcher for Windows, and tries the launcher under Wine, so it belongs to the
# Windows tree, which has Wine and the test game; it shares that tree's nginx (with the test
# authority) and its test game. Run alone with: ctest --test-dir build/windows -L ship
if(WIN32 AND CMAKE_CROSSCOMPILING)
  add_test(NAME ship COMMAND "${CMAKE_CURRENT_LIST_DIR}/run-ship-section" "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}")
  set_tests_properties(ship PROPERTIES LABELS ship TIMEOUT 900 FIXTURES_REQUIRED nginx SKIP_RETURN_CODE 77)
endif()
