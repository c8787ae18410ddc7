# Tests of the Windows build, run under Wine (see .ci/windows-test). A Windows test lives in the folder of
# its subject like any other: its source is named *_win32_test.cpp and the folder's win32_tests.cmake
# registers it (with qn_add_win_test, label "windows"); this file includes every such list, in the mingw
# build only. GoogleTest is built for Windows from Debian's googletest sources. Each test program is one
# CTest test, run through the cross-compiling emulator (wine).
set(QN_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian googletest)")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${QN_GTEST_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(QN_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR})
# support/test_support.h on Windows: its own processes, folders and environment, the portable rest shared.
set(QN_WIN_TEST_SUPPORT ${QN_TESTS_DIR}/support/test_support_win32.cpp ${QN_TESTS_DIR}/support/test_files.cpp)
# The peers with a control port (the broker), started on Linux by tests/support/peer_launcher.py.
set(QN_WIN_PEERS ${QN_TESTS_DIR}/support/peer_requests.cpp ${QN_TESTS_DIR}/support/peers_win32.cpp)

# qn_add_win_test(name SOURCES a.cpp ... [LIBS l ...] [RESOURCES] [ENV K=V ...])
function(qn_add_win_test name)
  cmake_parse_arguments(T "RESOURCES" "" "SOURCES;LIBS;ENV" ${ARGN})
  set(sources ${T_SOURCES})
  if(T_RESOURCES)
    list(APPEND sources $<TARGET_OBJECTS:qn_resources>)
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${QN_TESTS_DIR})
  target_link_libraries(${name} PRIVATE qn_platform_internals ${T_LIBS} gtest gtest_main)
  target_compile_definitions(${name} PRIVATE QN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS windows ENVIRONMENT "WINEDEBUG=-all;${T_ENV}")
endfunction()

# Every folder's Windows tests; each list names its sources from its own folder (CMAKE_CURRENT_LIST_DIR).
file(GLOB_RECURSE QN_WIN_TEST_LISTS CONFIGURE_DEPENDS ${QN_TESTS_DIR}/*/win32_tests.cmake)
list(SORT QN_WIN_TEST_LISTS)
foreach(f ${QN_WIN_TEST_LISTS})
  include(${f})
endforeach()

# Both set and read "NotifySound" in the prefix's one registry.
if(TEST win_app_test AND TEST win_window_proc_test)
  set_tests_properties(win_app_test win_window_proc_test PROPERTIES RESOURCE_LOCK wine_registry_settings)
endif()
# The HTTP client's test asks the push service's API too, whose requests the window's and the program's tests
# count: they run apart from it.
foreach(counting win_window_proc_test win_app_test)
  if(TEST ${counting} AND TEST win_http_client_test)
    set_property(TEST ${counting} win_http_client_test APPEND PROPERTY RESOURCE_LOCK push_service_api)
  endif()
endforeach()

# A helper of the test run: the root-store import.
add_executable(win_import_root ${QN_TESTS_DIR}/support/import_root_win32.cpp)
target_link_options(win_import_root PRIVATE -municode)
target_link_libraries(win_import_root PRIVATE crypt32)
