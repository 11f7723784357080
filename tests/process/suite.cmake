# A small program for the suite to start: it records what it was given (arguments, working
# folder, standard streams, descriptors or handles it can reach) in the file named first.
add_executable(vk_process_child "${CMAKE_CURRENT_LIST_DIR}/child/child.cpp")
if(WIN32)
  target_link_libraries(vk_process_child PRIVATE shell32)
endif()
add_dependencies(test_process vk_process_child)
target_compile_definitions(test_process PRIVATE VK_PROCESS_CHILD="$<TARGET_FILE:vk_process_child>")
