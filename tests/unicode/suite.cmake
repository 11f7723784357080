# The Linux build compares the tables with an independent library of the same Unicode version.
if(NOT WIN32)
  target_link_libraries(test_unicode PRIVATE utf8proc)
endif()
