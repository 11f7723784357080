# The traced updates run the publisher tool's install, the launcher's update headless, under
# strace (Linux only: the trace is of the POSIX back end).
if(NOT WIN32)
  find_program(VK_STRACE strace)
  if(NOT VK_STRACE)
    set(VK_STRACE "")
  endif()
  add_dependencies(test_${name} vk-release)
  target_compile_definitions(test_${name} PRIVATE
    VK_STRACE="${VK_STRACE}"
    VK_RELEASE_TOOL="$<TARGET_FILE:vk-release>")
endif()
