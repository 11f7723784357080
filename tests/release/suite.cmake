# The publisher tool is run by tool_test.cpp.
add_dependencies(test_release vk-release)
target_compile_definitions(test_release PRIVATE VK_RELEASE_TOOL="$<TARGET_FILE:vk-release>")
