# The suite cuts the engine off from outside, so the engine runs as a program of its own.
include("${CMAKE_CURRENT_LIST_DIR}/../support/update-driver/driver.cmake")
add_dependencies(test_crash vk_update_driver)
