# Part of the suite downloads from the test nginx, the real static server with ranges.
set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED nginx)
