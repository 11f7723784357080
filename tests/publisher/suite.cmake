# The suite runs vk-release as a program, and installs from the test nginx.
add_dependencies(test_publisher vk-release)
target_compile_definitions(test_publisher PRIVATE VK_RELEASE_TOOL="$<TARGET_FILE:vk-release>")
set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED nginx)
if(NOT WIN32)
  # forkpty, for the progress shown on a terminal.
  target_link_libraries(test_publisher PRIVATE util)
endif()
# The staged output files of the tool, tested as functions.
target_sources(test_publisher PRIVATE "${CMAKE_SOURCE_DIR}/tools/vk-release/output.cpp")
