# Third-party libraries. Natively they come from Debian's -dev packages; the Windows build
# points VARNOK_DEPS_PREFIX at the cache that scripts/windows-deps fills.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(CMAKE_CROSSCOMPILING)
  set(VARNOK_DEPS_PREFIX "" CACHE PATH "prefix of the cross-built libraries")
  if(NOT EXISTS "${VARNOK_DEPS_PREFIX}/VERSIONS")
    message(FATAL_ERROR "VARNOK_DEPS_PREFIX (\"${VARNOK_DEPS_PREFIX}\") is not a prefix made by "
                        "scripts/windows-deps; set VARNOK_WINDOWS_DEPS to its last output line")
  endif()
  list(PREPEND CMAKE_FIND_ROOT_PATH ${VARNOK_DEPS_PREFIX})
  list(PREPEND CMAKE_PREFIX_PATH ${VARNOK_DEPS_PREFIX})
  # Static libraries only (no import libraries), and no host pkg-config files.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(ENV{PKG_CONFIG_LIBDIR} ${VARNOK_DEPS_PREFIX}/lib/pkgconfig)
endif()

find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
if(CMAKE_CROSSCOMPILING)
  # curl built with Schannel and SSPI, linked statically.
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
    ws2_32 crypt32 bcrypt secur32 wldap32 normaliz advapi32 iphlpapi)
endif()

find_path(GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
find_library(GCRYPT_LIBRARY gcrypt REQUIRED)
find_library(GPG_ERROR_LIBRARY gpg-error REQUIRED)
add_library(deps_gcrypt INTERFACE)
target_include_directories(deps_gcrypt INTERFACE ${GCRYPT_INCLUDE_DIR})
target_link_libraries(deps_gcrypt INTERFACE ${GCRYPT_LIBRARY} ${GPG_ERROR_LIBRARY})
if(WIN32)
  target_link_libraries(deps_gcrypt INTERFACE ws2_32)
endif()

find_path(DEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)
find_library(DEFLATE_LIBRARY NAMES deflate libdeflate REQUIRED)
add_library(deps_deflate INTERFACE)
target_include_directories(deps_deflate INTERFACE ${DEFLATE_INCLUDE_DIR})
target_link_libraries(deps_deflate INTERFACE ${DEFLATE_LIBRARY})

find_path(RE2_INCLUDE_DIR re2/re2.h REQUIRED)
find_library(RE2_LIBRARY re2 REQUIRED)
add_library(deps_re2 INTERFACE)
target_include_directories(deps_re2 INTERFACE ${RE2_INCLUDE_DIR})
target_link_libraries(deps_re2 INTERFACE ${RE2_LIBRARY} Threads::Threads)

# Header-only: Boost (Asio, Beast) and nlohmann/json.
add_library(deps_headers INTERFACE)
if(CMAKE_CROSSCOMPILING)
  target_include_directories(deps_headers SYSTEM INTERFACE ${VARNOK_DEPS_PREFIX}/headers)
else()
  find_package(Boost 1.74 REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  target_link_libraries(deps_headers INTERFACE Boost::boost nlohmann_json::nlohmann_json)
endif()
target_compile_definitions(deps_headers INTERFACE BOOST_ASIO_NO_DEPRECATED)

if(CMAKE_CROSSCOMPILING AND VARNOK_TESTS)
  # GoogleTest from the prefix, under the target names the native build gets from its sources.
  find_package(GTest CONFIG REQUIRED)
  foreach(_t gtest gtest_main gmock gmock_main)
    add_library(${_t} ALIAS GTest::${_t})
  endforeach()
endif()
