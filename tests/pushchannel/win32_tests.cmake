# The MQTT client calls on libmosquitto, when the build uses them.
if(TARGET qn_mqtt AND TARGET JsonCpp::JsonCpp)
  qn_add_win_test(win_paho_on_mosquitto_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/paho_on_mosquitto_win32_test.cpp
    ${QN_WIN_PEERS} ${QN_WIN_TEST_SUPPORT} LIBS qn_mqtt qn_player_api JsonCpp::JsonCpp ws2_32)
endif()

# The push channel's own tests, the same sources as the other builds, on the MQTT client of this build and
# the Windows player module; the test program exports the window calls for the module, as the program does.
if(QN_WINDOWS_PROGRAM AND TARGET QuorPlayer64)
  qn_add_win_test(win_push_channel_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/push_channel_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/push_peers.cpp $<TARGET_OBJECTS:qn_exports>
    ${PROJECT_SOURCE_DIR}/src/platform/win32/notifier_exports.def ${QN_WIN_PEERS} ${QN_WIN_TEST_SUPPORT}
    LIBS qn_pushchannel qn_app qn_device qn_player JsonCpp::JsonCpp ws2_32)
  set_target_properties(win_push_channel_test PROPERTIES ENABLE_EXPORTS ON) # so that the .def file is used
  add_dependencies(win_push_channel_test QuorPlayer64)
endif()
