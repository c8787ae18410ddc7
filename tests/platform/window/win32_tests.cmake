# The same sources as the other builds. Installing the virtual clock is for the whole process, so its tests
# have their own program.
qn_add_win_test(win_window_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/messages_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/real_timers_test.cpp
  ${QN_WIN_TEST_SUPPORT})
qn_add_win_test(win_window_virtual_clock_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/virtual_clock_test.cpp
  ${QN_WIN_TEST_SUPPORT})
