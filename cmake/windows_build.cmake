# The Windows build: the same sources with the Win32 platform layer, WinINet for HTTP, the resources
# compiled by windres. Included from the top-level CMakeLists.txt when cross-building with
# cmake/toolchain-mingw64.cmake.
#
# Dependencies are found where the developer supplies them (CMAKE_PREFIX_PATH): JsonCpp (tools/win32/
# build-jsoncpp builds it from Debian's source package) and the MQTT client. Paho MQTT C for Windows is
# used when supplied; Debian has no Windows build of it and its source package cannot be had, so without
# it the program's Paho calls run on libmosquitto (tools/win32/build-mosquitto builds it from Debian's
# source package) through src/platform/win32/paho_on_mosquitto/. Without either, everything that does
# not need MQTT is built and tested, and the configure step says so.
enable_language(RC)

# The toolchain searches for packages only under its roots; the developer's prefixes become roots too.
foreach(prefix IN LISTS CMAKE_PREFIX_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH ${prefix})
endforeach()
find_package(Threads REQUIRED)
find_package(jsoncpp CONFIG QUIET)
find_package(eclipse-paho-mqtt-c CONFIG QUIET)
if(NOT TARGET eclipse-paho-mqtt-c::paho-mqtt3c)
  find_path(QN_MOSQUITTO_INCLUDE_DIR mosquitto.h)
  find_library(QN_MOSQUITTO_LIBRARY NAMES mosquitto_static)
endif()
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

# ---- The libraries (cmake/libraries.cmake); without Paho or JsonCpp only those that need neither --------
set(QN_PLATFORM_LIBS
  user32 gdi32 shell32 shlwapi ole32 oleaut32 uuid advapi32 iphlpapi imagehlp crypt32 wintrust winmm
  ws2_32 Threads::Threads)
# libcurl is the transport of the other builds; here it is WinINet.
set(QN_HTTP_SOURCES src/pushservice/http_client_wininet.cpp)
set(QN_HTTP_LIBS wininet)
# The MQTT client: a supplied Paho, else Paho's synchronous calls on libmosquitto (the library qn_mqtt of
# cmake/libraries.cmake, whose MQTTClient.h stands in for Paho's).
if(TARGET eclipse-paho-mqtt-c::paho-mqtt3c)
  set(QN_MQTT_LIBS eclipse-paho-mqtt-c::paho-mqtt3c)
  set(QN_MQTT_DESCRIPTION "Paho MQTT C (supplied)")
elseif(QN_MOSQUITTO_INCLUDE_DIR AND QN_MOSQUITTO_LIBRARY)
  set(QN_MQTT_ON_MOSQUITTO ON)
  set(QN_MQTT_LIBS qn_mqtt)
  set(QN_MQTT_DESCRIPTION "libmosquitto through paho_on_mosquitto")
else()
  set(QN_MQTT_LIBS "")
endif()
if(QN_MQTT_LIBS)
  message(STATUS "MQTT client of the Windows build: ${QN_MQTT_DESCRIPTION}")
endif()
set(QN_JSON_LIBS JsonCpp::JsonCpp)
if(QN_MQTT_LIBS AND TARGET JsonCpp::JsonCpp)
  set(QN_HAVE_MQTT_AND_JSON ON)
else()
  set(QN_HAVE_MQTT_AND_JSON OFF)
endif()
include(cmake/libraries.cmake)

# ---- The program ---------------------------------------------------------------------------------------
if(QN_HAVE_MQTT_AND_JSON)
  add_executable(QuorNotify64 WIN32 src/app/main.cpp $<TARGET_OBJECTS:qn_exports> $<TARGET_OBJECTS:qn_resources>
    src/platform/win32/notifier_exports.def)
  target_link_libraries(QuorNotify64 PRIVATE qn_app)
  set_target_properties(QuorNotify64 PROPERTIES ENABLE_EXPORTS ON)
  set(QN_WINDOWS_PROGRAM ON)
else()
  set(QN_WINDOWS_PROGRAM OFF)
  set(missing "")
  if(NOT QN_MQTT_LIBS)
    list(APPEND missing "an MQTT client: Paho MQTT C for Windows (find_package(eclipse-paho-mqtt-c)) or libmosquitto (tools/win32/build-mosquitto makes it)")
  endif()
  if(NOT TARGET JsonCpp::JsonCpp)
    list(APPEND missing "JsonCpp for Windows (find_package(jsoncpp); tools/win32/build-jsoncpp makes it)")
  endif()
  string(JOIN " and " missing ${missing})
  message(WARNING
    "QuorNotify64.exe is NOT built: it needs ${missing}; supply them through CMAKE_PREFIX_PATH. "
    "The libraries that need neither (cmake/libraries.cmake) are built, and tested where tests/ has Windows tests (*_win32_test.cpp).")
endif()

# ---- The development player module and the stand-in player program, for Windows ----------------------------
if(TARGET JsonCpp::JsonCpp)
  add_library(QuorPlayer64 MODULE tools/devplayer/devplayer.cpp tools/devplayer/click_text.cpp
    tools/devplayer/config.cpp tools/devplayer/control_socket.cpp tools/devplayer/player_state.cpp)
  set_target_properties(QuorPlayer64 PROPERTIES PREFIX "" OUTPUT_NAME "QuorPlayer64" SUFFIX ".dll"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/devplayer)
  target_link_libraries(QuorPlayer64 PRIVATE qn_player_api JsonCpp::JsonCpp ws2_32 Threads::Threads)
  add_executable(QuorPlayer64Exe tools/devplayer/standin_player.cpp)
  set_target_properties(QuorPlayer64Exe PROPERTIES OUTPUT_NAME "QuorPlayer64"
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/devplayer)
  target_link_libraries(QuorPlayer64Exe PRIVATE JsonCpp::JsonCpp)
endif()

if(QN_BUILD_TESTS)
  enable_testing()
  include(tests/windows.cmake)
endif()
