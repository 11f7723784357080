set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED nginx)
