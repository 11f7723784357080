# The engine as a program of its own, for the suites that cut an update off from outside:
# vk_update_driver run KEY-DOCUMENT BASE-URL DATA-FOLDER, and on Windows also hold PATH READY.
include_guard(GLOBAL)
add_executable(vk_update_driver "${CMAKE_CURRENT_LIST_DIR}/driver.cpp")
target_include_directories(vk_update_driver PRIVATE "${CMAKE_SOURCE_DIR}")
target_link_libraries(vk_update_driver PRIVATE vk_update vk_platform vk_base)
if(WIN32)
  target_link_options(vk_update_driver PRIVATE -mconsole)
endif()
set_target_properties(vk_update_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
