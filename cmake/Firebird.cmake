# The Firebird 3 client: its C++ interface headers and, except on Windows
# (where fbclient.dll is loaded at run time), libfbclient.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  # The headers are platform-neutral; link the host's copies into a folder of
  # their own so the cross-compiler does not search all of /usr/include.
  set(FIREBIRD_INCLUDE_DIR ${CMAKE_BINARY_DIR}/firebird-headers)
  file(MAKE_DIRECTORY ${FIREBIRD_INCLUDE_DIR})
  foreach(entry firebird ibase.h iberror.h)
    file(CREATE_LINK /usr/include/${entry} ${FIREBIRD_INCLUDE_DIR}/${entry} SYMBOLIC)
  endforeach()
else()
  find_path(FIREBIRD_INCLUDE_DIR firebird/Interface.h REQUIRED)
endif()
if(NOT WIN32)
  find_library(FIREBIRD_CLIENT_LIBRARY NAMES fbclient REQUIRED)
endif()
add_library(Firebird::Client INTERFACE IMPORTED)
target_include_directories(Firebird::Client SYSTEM INTERFACE ${FIREBIRD_INCLUDE_DIR})
if(FIREBIRD_CLIENT_LIBRARY)
  target_link_libraries(Firebird::Client INTERFACE ${FIREBIRD_CLIENT_LIBRARY})
endif()
