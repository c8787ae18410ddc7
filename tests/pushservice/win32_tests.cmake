# The HTTPS client on WinINet, against the local push service.
qn_add_win_test(win_http_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_win32_test.cpp LIBS qn_http ws2_32)
