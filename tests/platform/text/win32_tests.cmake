# The same sources as the other builds where the behaviour is the same.
qn_add_win_test(win_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp ${QN_WIN_TEST_SUPPORT})
# Its reference for random input is a Linux Python process, which a Windows program cannot start.
set_property(TEST win_text_test APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-TextConversion.AgreesWithPythonOnRandomInput")
