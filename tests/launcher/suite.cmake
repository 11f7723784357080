# The launcher suite starts the test game through `launch`.
include("${CMAKE_CURRENT_LIST_DIR}/game/game.cmake")
add_dependencies(test_launcher vk_test_game)
target_compile_definitions(test_launcher PRIVATE VK_TEST_GAME_EXE="$<TARGET_FILE:vk_test_game>")
