# Build settings compiled into the program: the download server, the publisher's web address
# and the publisher key document. Nothing of them is read at run time.
set(VK_BASE_URL "http://127.0.0.1:47180/windows/" CACHE STRING
    "Base address of the download server: an absolute https URL whose path ends in /windows/")
set(VK_PUBLISHER_URL "https://vorkalimet.invalid/" CACHE STRING
    "Publisher's web address, shown when the launcher is too old for a release")
set(VK_PUBLISHER_KEY "" CACHE FILEPATH
    "The publisher key document (XML); empty makes a development key pair in the build tree")

set(loopback "^http://(127\\.0\\.0\\.1|\\[::1\\]|localhost)(:[0-9]+)?/(.*/)?windows/$")
if(VK_BASE_URL MATCHES "^https://[^/?#]+/([^?#]*/)?windows/$")
elseif(VK_BASE_URL MATCHES "${loopback}")
  message(WARNING "VK_BASE_URL is a plain-http loopback address (${VK_BASE_URL}): for tests and the demo only")
else()
  message(FATAL_ERROR "VK_BASE_URL must be an absolute https URL whose path ends in /windows/ "
                      "(http only for 127.0.0.1, [::1] or localhost); got '${VK_BASE_URL}'")
endif()
if(NOT VK_PUBLISHER_URL MATCHES "^https?://[^/?#]+")
  message(FATAL_ERROR "VK_PUBLISHER_URL must be an absolute http(s) URL; got '${VK_PUBLISHER_URL}'")
endif()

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
  message(WARNING "No VK_PUBLISHER_KEY given: built with the development key in ${VK_DEV_KEY_DIR}; "
                  "the result must not ship")
  set(VK_KEY_DOCUMENT "${key_xml}")
else()
  set(VK_DEV_PRIVATE_KEY "")
  set(VK_KEY_DOCUMENT "${VK_PUBLISHER_KEY}")
endif()
if(NOT EXISTS "${VK_KEY_DOCUMENT}")
  message(FATAL_ERROR "VK_PUBLISHER_KEY: no such file '${VK_KEY_DOCUMENT}'")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VK_KEY_DOCUMENT}")

# The key document travels as bytes, exactly as given.
file(READ "${VK_KEY_DOCUMENT}" key_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," key_bytes "${key_hex}")
string(LENGTH "${key_hex}" key_hex_length)
math(EXPR VK_KEY_SIZE "${key_hex_length} / 2")
configure_file("${CMAKE_CURRENT_LIST_DIR}/settings.cpp.in" "${CMAKE_BINARY_DIR}/generated/settings.cpp" @ONLY)
