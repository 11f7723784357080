# Build settings compiled into the program: the download server, the publisher's web address
# and the publisher key document. Nothing of them is read at run time.
#
# A tree that builds the launcher (the Windows target) makes something that can ship, so it takes
# all three settings from the command line, or says that it is a development build: then loopback
# defaults and a development key fill in, and the executable is marked "do not ship". A Linux tree
# builds no launcher; its settings only serve the tests and the tools, so development is its default.
if(WIN32)
  set(vk_development_default OFF)
else()
  set(vk_development_default ON)
endif()
option(VK_DEVELOPMENT
       "A development build: loopback download server and development key allowed; the launcher is marked 'do not ship'"
       ${vk_development_default})
set(VK_BASE_URL "" CACHE STRING
    "Base address of the download server: an absolute https URL whose path ends in /windows/")
set(VK_PUBLISHER_URL "" CACHE STRING
    "Publisher's web address, shown when the launcher is too old for a release")
set(VK_PUBLISHER_KEY "" CACHE FILEPATH
    "The publisher key document publisher-key.xml (empty in a development build: a development key pair)")

string(CONCAT vk_ship_hint "a launcher to ship is configured with -DVK_BASE_URL=https://.../windows/ "
                 "-DVK_PUBLISHER_URL=https://... -DVK_PUBLISHER_KEY=.../publisher-key.xml (see the README, "
                 "\"Building a launcher to ship\"); for a development build give -DVK_DEVELOPMENT=ON")
if(NOT VK_DEVELOPMENT)
  foreach(setting VK_BASE_URL VK_PUBLISHER_URL VK_PUBLISHER_KEY)
    if("${${setting}}" STREQUAL "")
      message(FATAL_ERROR "${setting} is not given: ${vk_ship_hint}")
    endif()
  endforeach()
endif()

set(VK_BASE_URL_IN_USE "${VK_BASE_URL}")
if(VK_BASE_URL_IN_USE STREQUAL "")
  # Below the system's range of ephemeral ports (32768 and up on Linux, which Wine uses too), so that
  # no connection of a test running beside the end-to-end suite can hold the port it listens on.
  set(VK_BASE_URL_IN_USE "http://127.0.0.1:11180/windows/")
endif()
set(VK_PUBLISHER_URL_IN_USE "${VK_PUBLISHER_URL}")
if(VK_PUBLISHER_URL_IN_USE STREQUAL "")
  set(VK_PUBLISHER_URL_IN_USE "https://vorkalimet.invalid/")
endif()

set(loopback "^http://(127\\.0\\.0\\.1|\\[::1\\]|localhost)(:[0-9]+)?/(.*/)?windows/$")
if(VK_BASE_URL_IN_USE MATCHES "^https://[^/?#]+/([^?#]*/)?windows/$")
elseif(VK_BASE_URL_IN_USE MATCHES "${loopback}" AND VK_DEVELOPMENT)
  message(STATUS "VK_BASE_URL is a plain-http loopback address (${VK_BASE_URL_IN_USE}): a development build")
elseif(VK_BASE_URL_IN_USE MATCHES "${loopback}")
  message(FATAL_ERROR "VK_BASE_URL is a plain-http loopback address (${VK_BASE_URL_IN_USE}), which players "
                      "cannot reach: a launcher to ship needs an https address; for a development build "
                      "give -DVK_DEVELOPMENT=ON")
else()
  message(FATAL_ERROR "VK_BASE_URL must be an absolute https URL whose path ends in /windows/ "
                      "(http only for 127.0.0.1, [::1] or localhost in a development build); got '${VK_BASE_URL_IN_USE}'")
endif()
if(NOT VK_PUBLISHER_URL_IN_USE MATCHES "^https?://[^/?#]+")
  message(FATAL_ERROR "VK_PUBLISHER_URL must be an absolute http(s) URL; got '${VK_PUBLISHER_URL_IN_USE}'")
endif()

# Takes only the key document in the exact form that `vk-release keygen` writes. Every such document
# is one that the launcher reads to a 3072-bit key with exponent 65537 (any 512 characters of the
# base64 alphabet decode to 384 bytes, and none of them is special to XML), so nothing that passes
# here can stop the launcher at its first start. Nothing of a refused file is echoed or written:
# messages say what the file is, never what it holds.
function(vk_check_key_document path)
  string(CONCAT expected "expected the public key document publisher-key.xml that `vk-release keygen` writes: "
               "<RSAKeyValue><Modulus>, the 512 base64 characters of a 3072-bit modulus, "
               "</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>, 583 bytes without white space or "
               "line breaks")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "VK_PUBLISHER_KEY: no such file '${path}'; ${expected}")
  endif()
  if(IS_DIRECTORY "${path}")
    message(FATAL_ERROR "VK_PUBLISHER_KEY: '${path}' is a folder; ${expected}")
  endif()
  file(SIZE "${path}" size)
  if(size EQUAL 0)
    message(FATAL_ERROR "VK_PUBLISHER_KEY: '${path}' is empty; ${expected}")
  endif()
  file(READ "${path}" head LIMIT 4096)
  if(head MATCHES "-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----")
    message(FATAL_ERROR "VK_PUBLISHER_KEY: '${path}' is a PEM file holding a private key: this is the "
                        "private signing key; give the public key document publisher-key.xml (it lies beside "
                        "it), and keep the private key off the build machine")
  endif()
  if(head MATCHES "-----BEGIN ")
    message(FATAL_ERROR "VK_PUBLISHER_KEY: '${path}' is a PEM file; the launcher takes the public key in its "
                        "XML form: give the public key document publisher-key.xml")
  endif()
  if(size GREATER 4096)
    message(FATAL_ERROR "VK_PUBLISHER_KEY: '${path}' is not a publisher key document (${size} bytes); ${expected}")
  endif()
  set(shape "^<RSAKeyValue><Modulus>([A-Za-z0-9+/=]*)</Modulus><Exponent>([A-Za-z0-9+/=]*)</Exponent></RSAKeyValue>$")
  if(NOT head MATCHES "${shape}")
    message(FATAL_ERROR "VK_PUBLISHER_KEY: '${path}' is not a publisher key document in the form that "
                        "`vk-release keygen` writes; ${expected}")
  endif()
  set(modulus "${CMAKE_MATCH_1}")
  set(exponent "${CMAKE_MATCH_2}")
  string(LENGTH "${modulus}" modulus_length)
  if(NOT modulus_length EQUAL 512 OR modulus MATCHES "=")
    message(FATAL_ERROR "VK_PUBLISHER_KEY: the modulus in '${path}' is ${modulus_length} base64 characters, not "
                        "the 512 of a 3072-bit key; ${expected}")
  endif()
  if(NOT exponent STREQUAL "AQAB")
    message(FATAL_ERROR "VK_PUBLISHER_KEY: the exponent in '${path}' is not AQAB (65537); ${expected}")
  endif()
  # A NUL byte ends what file(READ) gives: the sizes must agree as well.
  string(LENGTH "${head}" length)
  if(NOT length EQUAL size)
    message(FATAL_ERROR "VK_PUBLISHER_KEY: '${path}' is not a publisher key document in the form that "
                        "`vk-release keygen` writes; ${expected}")
  endif()
endfunction()

set(VK_DEV_KEY_DIR "${CMAKE_BINARY_DIR}/devkey")
if(VK_PUBLISHER_KEY STREQUAL "")
  set(key_xml "${VK_DEV_KEY_DIR}/publisher-key.xml")
  set(VK_DEV_PRIVATE_KEY "${VK_DEV_KEY_DIR}/publisher-private.pem")
  if(NOT EXISTS "${key_xml}")
    find_program(OPENSSL openssl REQUIRED)
    file(MAKE_DIRECTORY "${VK_DEV_KEY_DIR}")
    execute_process(
      COMMAND sh -c "umask 077 && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out publisher-private.pem 2>/dev/null && \
        m=$(openssl rsa -in publisher-private.pem -noout -modulus | sed 's/^Modulus=//' | basenc --base16 -d | base64 -w0) && \
        printf '<RSAKeyValue><Modulus>%s</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>' \"$m\" > publisher-key.xml.new && \
        mv publisher-key.xml.new publisher-key.xml"
      WORKING_DIRECTORY "${VK_DEV_KEY_DIR}"
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not make the development key pair in ${VK_DEV_KEY_DIR}")
    endif()
  endif()
  message(STATUS "No VK_PUBLISHER_KEY given: built with the development key in ${VK_DEV_KEY_DIR}; "
                 "a development build, marked 'do not ship'")
  set(VK_KEY_DOCUMENT "${key_xml}")
else()
  set(VK_DEV_PRIVATE_KEY "")
  set(VK_KEY_DOCUMENT "${VK_PUBLISHER_KEY}")
endif()
vk_check_key_document("${VK_KEY_DOCUMENT}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VK_KEY_DOCUMENT}")

# The mark of a development build, in the launcher's version resource (see launcher/version.rc.in).
if(VK_DEVELOPMENT)
  set(VK_BUILD_MARK "development build: do not ship")
else()
  set(VK_BUILD_MARK "")
endif()

# The key document travels as bytes, exactly as given; it is written only after it passed the check.
file(READ "${VK_KEY_DOCUMENT}" key_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," key_bytes "${key_hex}")
string(LENGTH "${key_hex}" key_hex_length)
math(EXPR VK_KEY_SIZE "${key_hex_length} / 2")
configure_file("${CMAKE_CURRENT_LIST_DIR}/settings.cpp.in" "${CMAKE_BINARY_DIR}/generated/settings.cpp" @ONLY)
