# The scripted server of tests/support encodes gzip with zlib and, on Windows, talks Winsock; every
# suite that links the support library needs both.
if(WIN32)
  target_link_libraries(vk_testsupport PUBLIC ws2_32)
else()
  find_package(ZLIB REQUIRED)
  target_link_libraries(vk_testsupport PUBLIC ZLIB::ZLIB)
endif()
