# Configure refuses what must not be built into a launcher; a script on the host for every tree.
add_test(NAME settings COMMAND "${CMAKE_CURRENT_LIST_DIR}/configure-test" "${CMAKE_SOURCE_DIR}"
                               "${CMAKE_BINARY_DIR}/scratch/settings")
set_tests_properties(settings PROPERTIES TIMEOUT 300)
