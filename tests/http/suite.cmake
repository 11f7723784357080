# The scripted server of tests/support encodes gzip with zlib and, on Windows, talks Winsock; every
# suite that links the support library needs both.
if(WIN32)
  target_link_libraries(vk_testsupport PUBLIC ws2_32)
else()
  find_package(ZLIB REQUIRED)
  target_link_libraries(vk_testsupport PUBLIC ZLIB::ZLIB)
endif()

# The test nginx, a fixture that any suite can require with FIXTURES_REQUIRED nginx. It runs on the
# host for both targets. Its ports come from the build folder's name, so that the build trees of
# one machine (linux, asan, windows) can run at once; tests/support/nginx.h reads them back.
string(MD5 vk_nginx_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${vk_nginx_hash}" 0 4 vk_nginx_hex)
math(EXPR vk_nginx_port "20000 + (0x${vk_nginx_hex} % 4000) * 3")
set(vk_nginx_dir "${CMAKE_BINARY_DIR}/nginx")
add_test(NAME nginx-start COMMAND "${CMAKE_SOURCE_DIR}/tests/support/nginx-fixture" start "${vk_nginx_dir}" ${vk_nginx_port})
add_test(NAME nginx-stop COMMAND "${CMAKE_SOURCE_DIR}/tests/support/nginx-fixture" stop "${vk_nginx_dir}")
set_tests_properties(nginx-start PROPERTIES FIXTURES_SETUP nginx TIMEOUT 120)
set_tests_properties(nginx-stop PROPERTIES FIXTURES_CLEANUP nginx TIMEOUT 60)
set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED nginx)
