# Tests of the Windows build, run under Wine (see .ci/windows-test). GoogleTest is built for Windows from
# Debian's googletest sources. Each test program is one CTest test, run through the cross-compiling
# emulator (wine).
set(QN_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian googletest)")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${QN_GTEST_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(QN_WIN_TEST_DIR ${PROJECT_SOURCE_DIR}/tests/win32)
# support/test_support.h on Windows: its own processes, folders and environment, the portable rest shared.
set(QN_WIN_TEST_SUPPORT ${QN_WIN_TEST_DIR}/win_test_support.cpp ${PROJECT_SOURCE_DIR}/tests/support/test_files.cpp)

# qn_add_win_test(name SOURCES a.cpp ... [LIBS l ...] [RESOURCES] [ENV K=V ...])
function(qn_add_win_test name)
  cmake_parse_arguments(T "RESOURCES" "" "SOURCES;LIBS;ENV" ${ARGN})
  set(sources ${T_SOURCES})
  if(T_RESOURCES)
    list(APPEND sources $<TARGET_OBJECTS:qn_resources>)
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${QN_WIN_TEST_DIR})
  target_link_libraries(${name} PRIVATE qn_platform_internals ${T_LIBS} gtest gtest_main)
  target_compile_definitions(${name} PRIVATE QN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS windows ENVIRONMENT "WINEDEBUG=-all;${T_ENV}")
endfunction()

# The same sources as the other builds where the behaviour is the same.
qn_add_win_test(win_text_test SOURCES ${PROJECT_SOURCE_DIR}/tests/platform_text/text_test.cpp
  ${QN_WIN_TEST_SUPPORT})
# Its reference for random input is a Linux Python process, which a Windows program cannot start.
set_property(TEST win_text_test APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-TextConversion.AgreesWithPythonOnRandomInput")
# Installing the virtual clock is for the whole process, so its tests have their own program.
qn_add_win_test(win_window_test SOURCES
  ${PROJECT_SOURCE_DIR}/tests/platform_window/messages_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/platform_window/real_timers_test.cpp
  ${QN_WIN_TEST_SUPPORT})
qn_add_win_test(win_window_virtual_clock_test SOURCES
  ${PROJECT_SOURCE_DIR}/tests/platform_window/virtual_clock_test.cpp
  ${QN_WIN_TEST_SUPPORT})
qn_add_win_test(win_platform_test RESOURCES SOURCES ${QN_WIN_TEST_DIR}/win32_platform_test.cpp
  ${QN_WIN_TEST_SUPPORT} LIBS version ole32)
if(TARGET JsonCpp::JsonCpp)
  qn_add_win_test(win_jsoncpp_test SOURCES ${QN_WIN_TEST_DIR}/jsoncpp_test.cpp LIBS JsonCpp::JsonCpp)
endif()

# The peers with a control port (the broker), started on Linux by tests/win32/peer_launcher.py.
set(QN_WIN_PEERS ${PROJECT_SOURCE_DIR}/tests/support/peer_requests.cpp ${QN_WIN_TEST_DIR}/win_peers.cpp)

# The MQTT client calls on libmosquitto, when the build uses them.
if(TARGET qn_mqtt AND TARGET JsonCpp::JsonCpp)
  qn_add_win_test(win_paho_on_mosquitto_test SOURCES ${QN_WIN_TEST_DIR}/paho_on_mosquitto_test.cpp
    ${QN_WIN_PEERS} ${QN_WIN_TEST_SUPPORT} LIBS qn_mqtt qn_player_api JsonCpp::JsonCpp ws2_32)
endif()

# The push channel's own tests, the same sources as the other builds, on the MQTT client of this build and
# the Windows player module; the test program exports the window calls for the module, as the program does.
if(QN_WINDOWS_PROGRAM AND TARGET QuorPlayer64)
  qn_add_win_test(win_push_channel_test SOURCES ${PROJECT_SOURCE_DIR}/tests/pushchannel/push_channel_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/pushchannel/push_peers.cpp $<TARGET_OBJECTS:qn_exports>
    ${PROJECT_SOURCE_DIR}/src/platform/win32/notifier_exports.def ${QN_WIN_PEERS} ${QN_WIN_TEST_SUPPORT}
    LIBS qn_pushchannel qn_app qn_device qn_player JsonCpp::JsonCpp ws2_32)
  set_target_properties(win_push_channel_test PROPERTIES ENABLE_EXPORTS ON) # so that the .def file is used
  add_dependencies(win_push_channel_test QuorPlayer64)
endif()

# The main window on the virtual clock, in the test process, with the Windows player module loaded into it.
if(QN_WINDOWS_PROGRAM AND TARGET QuorPlayer64)
  qn_add_win_test(win_window_proc_test SOURCES ${QN_WIN_TEST_DIR}/window_proc_test.cpp $<TARGET_OBJECTS:qn_exports>
    ${PROJECT_SOURCE_DIR}/src/platform/win32/notifier_exports.def ${QN_WIN_PEERS} ${QN_WIN_TEST_SUPPORT}
    LIBS qn_app qn_pushchannel qn_device JsonCpp::JsonCpp ws2_32)
  set_target_properties(win_window_proc_test PROPERTIES ENABLE_EXPORTS ON)
  add_dependencies(win_window_proc_test QuorPlayer64)
endif()

# The program as built, with the Windows player module and stand-in player program beside it.
if(QN_WINDOWS_PROGRAM AND TARGET QuorPlayer64)
  qn_add_win_test(win_app_test SOURCES ${QN_WIN_TEST_DIR}/app_test.cpp ${QN_WIN_PEERS} ${QN_WIN_TEST_SUPPORT}
    LIBS qn_player_api JsonCpp::JsonCpp crypt32 ws2_32 advapi32)
  add_dependencies(win_app_test QuorNotify64 QuorPlayer64 QuorPlayer64Exe)
  # Both set and read "NotifySound" in the prefix's one registry.
  set_tests_properties(win_app_test win_window_proc_test PROPERTIES RESOURCE_LOCK wine_registry_settings)
endif()

# The program's own code that builds without Paho and JsonCpp.
qn_add_win_test(win_module_check_test SOURCES ${QN_WIN_TEST_DIR}/module_check_test.cpp LIBS qn_player)
qn_add_win_test(win_http_client_test SOURCES ${QN_WIN_TEST_DIR}/http_client_test.cpp LIBS qn_http ws2_32)
# The HTTP client's test asks the push service's API too, whose requests the window's and the program's tests
# count: they run apart from it.
foreach(counting win_window_proc_test win_app_test)
  if(TEST ${counting})
    set_property(TEST ${counting} win_http_client_test APPEND PROPERTY RESOURCE_LOCK push_service_api)
  endif()
endforeach()

# Helpers of the test run: the module that gets signed, and the root-store import.
add_library(win_test_module SHARED ${QN_WIN_TEST_DIR}/test_module.cpp)
set_target_properties(win_test_module PROPERTIES PREFIX "")
add_executable(win_import_root ${QN_WIN_TEST_DIR}/import_root.cpp)
target_link_options(win_import_root PRIVATE -municode)
target_link_libraries(win_import_root PRIVATE crypt32)
add_executable(win_tray_screenshot ${QN_WIN_TEST_DIR}/tray_screenshot.cpp $<TARGET_OBJECTS:qn_resources>)
target_link_libraries(win_tray_screenshot PRIVATE qn_platform_internals)
