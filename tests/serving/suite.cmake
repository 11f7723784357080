# The README's nginx and Caddy snippets served, and Varnish in front of a plain origin: servers
# that the suite starts and stops itself, on loopback ports of their own derived from the build
# folder's name (as the nginx fixture's are, in another range), so that build trees run at once.
# Linux only: the Windows test program under Wine cannot start the Linux servers.
set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED nginx)
add_dependencies(test_${name} vk-release)
if(NOT WIN32)
  string(MD5 vk_serving_hash "${CMAKE_BINARY_DIR}/serving")
  string(SUBSTRING "${vk_serving_hash}" 0 4 vk_serving_hex)
  # Below the nginx fixture's range, and below the kernel's ephemeral ports (32768 on).
  math(EXPR vk_serving_port "12000 + (0x${vk_serving_hex} % 1000) * 8")
  foreach(program nginx caddy varnishd curl timeout env)
    string(TOUPPER "${program}" upper)
    find_program(VK_SERVING_${upper} ${program} PATHS /usr/sbin /usr/bin NO_CACHE)
    if(NOT VK_SERVING_${upper})
      set(VK_SERVING_${upper} "")
    endif()
  endforeach()
  target_compile_definitions(test_${name} PRIVATE
    VK_SERVING_PORT=${vk_serving_port}
    VK_RELEASE_TOOL="$<TARGET_FILE:vk-release>"
    VK_NGINX="${VK_SERVING_NGINX}"
    VK_CADDY="${VK_SERVING_CADDY}"
    VK_VARNISHD="${VK_SERVING_VARNISHD}"
    VK_CURL="${VK_SERVING_CURL}"
    VK_TIMEOUT="${VK_SERVING_TIMEOUT}"
    VK_ENV="${VK_SERVING_ENV}")
endif()
