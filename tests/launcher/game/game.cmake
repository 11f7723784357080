# The test game, shared by the launcher and e2e suites. On Windows it is a GUI program like the
# real game, so that starting it from the launcher opens no console.
include_guard(GLOBAL)
if(WIN32)
  add_executable(vk_test_game WIN32 "${CMAKE_CURRENT_LIST_DIR}/game.cpp")
else()
  add_executable(vk_test_game "${CMAKE_CURRENT_LIST_DIR}/game.cpp")
endif()
set_target_properties(vk_test_game PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
