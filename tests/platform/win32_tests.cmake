# The Windows build's own platform facts: resources, the notify icon, registry, mappings, handles, system.
qn_add_win_test(win_platform_test RESOURCES SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_win32_test.cpp
  ${QN_WIN_TEST_SUPPORT} LIBS version ole32)

# A helper of the test run: the platform layer's tray menu, held open for the stage's screenshot.
add_executable(win_tray_screenshot ${CMAKE_CURRENT_LIST_DIR}/tray_screenshot_win32.cpp $<TARGET_OBJECTS:qn_resources>)
target_link_libraries(win_tray_screenshot PRIVATE qn_platform_internals)
# The menu's command ids by name (constants only: nothing of the app is linked).
target_include_directories(win_tray_screenshot PRIVATE $<TARGET_PROPERTY:qn_app,INTERFACE_INCLUDE_DIRECTORIES>)
