# The main window on the virtual clock, in the test process, with the Windows player module loaded into it.
if(QN_WINDOWS_PROGRAM AND TARGET QuorPlayer64)
  qn_add_win_test(win_window_proc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_proc_win32_test.cpp $<TARGET_OBJECTS:qn_exports>
    ${PROJECT_SOURCE_DIR}/src/platform/win32/notifier_exports.def ${QN_WIN_PEERS} ${QN_WIN_TEST_SUPPORT}
    LIBS qn_app qn_pushchannel qn_device JsonCpp::JsonCpp ws2_32)
  set_target_properties(win_window_proc_test PROPERTIES ENABLE_EXPORTS ON)
  add_dependencies(win_window_proc_test QuorPlayer64)
endif()
