# The Windows build: the same sources with the Win32 platform layer, WinINet for HTTP, the resources
# compiled by windres. Included from the top-level CMakeLists.txt when cross-building with
# cmake/toolchain-mingw64.cmake.
#
# Dependencies are found where the developer supplies them (CMAKE_PREFIX_PATH): JsonCpp (tools/win32/
# build-jsoncpp builds it from Debian's source package) and Paho MQTT C, for which no Windows build
# exists in Debian. Without Paho the program cannot be linked: everything that does not need it is built
# and tested, and the configure step says so.
enable_language(RC)

# The toolchain searches for packages only under its roots; the developer's prefixes become roots too.
foreach(prefix IN LISTS CMAKE_PREFIX_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH ${prefix})
endforeach()
find_package(Threads REQUIRED)
find_package(jsoncpp CONFIG QUIET)
find_package(eclipse-paho-mqtt-c CONFIG QUIET)
find_program(QN_ICOTOOL icotool REQUIRED) # Debian icoutils

add_compile_options(-Wall -Wextra)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601)

set(QN_PLATFORM_DIR win32)
set(QN_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)

# ---- Resources -----------------------------------------------------------------------------------------
# Icon 107: the three committed images in one .ico, made at build time.
set(QN_ICON_FILE ${QN_GENERATED_DIR}/icon_107.ico)
set(QN_MANIFEST_FILE ${PROJECT_SOURCE_DIR}/res/QuorNotify64.manifest)
add_custom_command(OUTPUT ${QN_ICON_FILE}
  COMMAND ${QN_ICOTOOL} -c -o ${QN_ICON_FILE}
          ${PROJECT_SOURCE_DIR}/res/icon_107_16.png ${PROJECT_SOURCE_DIR}/res/icon_107_32.png
          ${PROJECT_SOURCE_DIR}/res/icon_107_48.png
  DEPENDS ${PROJECT_SOURCE_DIR}/res/icon_107_16.png ${PROJECT_SOURCE_DIR}/res/icon_107_32.png
          ${PROJECT_SOURCE_DIR}/res/icon_107_48.png
  VERBATIM)
add_custom_target(qn_icon DEPENDS ${QN_ICON_FILE})
configure_file(res/QuorNotify64.rc.in ${QN_GENERATED_DIR}/QuorNotify64.rc @ONLY)
set_source_files_properties(${QN_GENERATED_DIR}/QuorNotify64.rc PROPERTIES
  OBJECT_DEPENDS "${QN_ICON_FILE};${QN_MANIFEST_FILE}")
# Linked into the program and into every test program that loads icon 107 or menu 129.
add_library(qn_resources OBJECT ${QN_GENERATED_DIR}/QuorNotify64.rc)
add_dependencies(qn_resources qn_icon)

# ---- The platform layer and the HTTP client (no Paho needed) ---------------------------------------------
file(GLOB QN_PLATFORM_SOURCES CONFIGURE_DEPENDS
  src/platform/*.cpp src/platform/${QN_PLATFORM_DIR}/*.cpp res/*.cpp)
add_library(qn_platform STATIC ${QN_PLATFORM_SOURCES})
target_include_directories(qn_platform PUBLIC src ${QN_GENERATED_DIR})
target_link_libraries(qn_platform PUBLIC
  user32 gdi32 shell32 shlwapi ole32 oleaut32 uuid advapi32 iphlpapi imagehlp crypt32 wintrust winmm
  ws2_32 Threads::Threads)

add_library(qn_http STATIC src/pushservice/http_client_wininet.cpp)
target_link_libraries(qn_http PUBLIC qn_platform wininet)

# ---- The program ---------------------------------------------------------------------------------------
if(TARGET eclipse-paho-mqtt-c::paho-mqtt3c AND TARGET JsonCpp::JsonCpp)
  file(GLOB QN_CORE_SOURCES CONFIGURE_DEPENDS
    src/app/*.cpp src/player/*.cpp src/device/*.cpp src/jsonread/*.cpp src/pushservice/*.cpp src/pushchannel/*.cpp
    src/notify/*.cpp)
  list(FILTER QN_CORE_SOURCES EXCLUDE REGEX "/src/app/(main|module_exports)\\.cpp$")
  # libcurl is the transport of the other builds; here it is WinINet (qn_http).
  list(FILTER QN_CORE_SOURCES EXCLUDE REGEX "/src/pushservice/http_client(_wininet)?\\.cpp$")
  add_library(qn_core STATIC ${QN_CORE_SOURCES})
  target_link_libraries(qn_core PUBLIC qn_platform qn_http eclipse-paho-mqtt-c::paho-mqtt3c JsonCpp::JsonCpp)

  add_library(qn_exports OBJECT src/app/module_exports.cpp)
  target_link_libraries(qn_exports PUBLIC qn_core)

  add_executable(QuorNotify64 WIN32 src/app/main.cpp $<TARGET_OBJECTS:qn_exports> $<TARGET_OBJECTS:qn_resources>)
  target_link_libraries(QuorNotify64 PRIVATE qn_core)
  set_target_properties(QuorNotify64 PROPERTIES ENABLE_EXPORTS ON)
  set(QN_WINDOWS_PROGRAM ON)
else()
  set(QN_WINDOWS_PROGRAM OFF)
  set(missing "")
  if(NOT TARGET eclipse-paho-mqtt-c::paho-mqtt3c)
    list(APPEND missing "Paho MQTT C for Windows (find_package(eclipse-paho-mqtt-c))")
  endif()
  if(NOT TARGET JsonCpp::JsonCpp)
    list(APPEND missing "JsonCpp for Windows (find_package(jsoncpp); tools/win32/build-jsoncpp makes it)")
  endif()
  string(JOIN " and " missing ${missing})
  message(WARNING
    "QuorNotify64.exe is NOT built: it needs ${missing}; supply them through CMAKE_PREFIX_PATH. "
    "The platform layer, the resources and the HTTP client are built and tested without them.")
endif()

if(QN_BUILD_TESTS)
  enable_testing()
  include(tests/win32/win32_tests.cmake)
endif()
