# The module check on Windows' Authenticode calls, on copies of a small module that the test run signs.
qn_add_win_test(win_module_check_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_check_win32_test.cpp LIBS qn_player)
add_library(win_test_module SHARED ${CMAKE_CURRENT_LIST_DIR}/test_module_win32.cpp)
set_target_properties(win_test_module PROPERTIES PREFIX "")
