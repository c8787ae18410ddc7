# JsonCpp as the Windows build has it.
if(TARGET JsonCpp::JsonCpp)
  qn_add_win_test(win_jsoncpp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/jsoncpp_win32_test.cpp LIBS JsonCpp::JsonCpp)
endif()
