# The program as built, with the Windows player module and stand-in player program beside it.
if(QN_WINDOWS_PROGRAM AND TARGET QuorPlayer64)
  qn_add_win_test(win_app_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_win32_test.cpp ${QN_WIN_PEERS} ${QN_WIN_TEST_SUPPORT}
    LIBS qn_player_api JsonCpp::JsonCpp crypt32 ws2_32 advapi32)
  add_dependencies(win_app_test QuorNotify64 QuorPlayer64 QuorPlayer64Exe)
endif()
