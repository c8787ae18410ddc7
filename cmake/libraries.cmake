# The program's libraries, one per subsystem folder, for both builds (included by CMakeLists.txt and by
# cmake/windows_build.cmake). Each library lists its sources and the headers it offers; a library sees the
# headers of itself and of what it links, nothing else, so an include against the layering fails to build.
#
# The including build sets before it includes this file:
#   QN_PLATFORM_DIR         posix or win32: the platform layer's implementation folder
#   QN_PLATFORM_LIBS        what the platform layer's implementation links
#   QN_HTTP_SOURCES         the HTTP client's transport (libcurl or WinINet); the request itself is shared
#   QN_HTTP_LIBS            what that transport links
#   QN_MQTT_LIBS            the MQTT client library (the push channel)
#   QN_MQTT_ON_MOSQUITTO    ON: that library is qn_mqtt, Paho's calls on libmosquitto (QN_MOSQUITTO_INCLUDE_DIR,
#                           QN_MOSQUITTO_LIBRARY); the Windows build without a supplied Paho
#   QN_JSON_LIBS            JsonCpp
#   QN_HAVE_MQTT_AND_JSON   ON: the libraries that need them too (push service, push channel, app)
#   QN_GENERATED_DIR        where qn_settings.h was written

# ---- Sources and offered headers, one list each -------------------------------------------------------
set(QN_PLATFORM_SOURCES src/platform/files.cpp src/platform/journal_lines.cpp src/platform/registry_key.cpp src/platform/shell.cpp)
set(QN_PLATFORM_POSIX_SOURCES
  src/platform/posix/bounded_file.cpp src/platform/posix/desktop_notification.cpp
  src/platform/posix/files.cpp src/platform/posix/guarded_folder.cpp src/platform/posix/journal.cpp src/platform/posix/memory.cpp src/platform/posix/menu_layout.cpp
  src/platform/posix/module.cpp src/platform/posix/notification_inhibit.cpp src/platform/posix/registry.cpp
  src/platform/posix/session_bus.cpp src/platform/posix/session_events.cpp src/platform/posix/shared_memory.cpp src/platform/posix/shell.cpp
  src/platform/posix/sound.cpp src/platform/posix/spawn.cpp src/platform/posix/status_notifier.cpp src/platform/posix/system_info.cpp
  src/platform/posix/termination.cpp src/platform/posix/text.cpp src/platform/posix/text_display.cpp
  src/platform/posix/trust.cpp
  src/platform/posix/window_system.cpp)
set(QN_PLATFORM_WIN32_SOURCES
  src/platform/win32/desktop_notification.cpp src/platform/win32/files.cpp src/platform/win32/journal.cpp src/platform/win32/memory.cpp
  src/platform/win32/module.cpp src/platform/win32/registry.cpp src/platform/win32/shared_memory.cpp
  src/platform/win32/shell.cpp src/platform/win32/sound.cpp src/platform/win32/status_notifier.cpp
  src/platform/win32/session_events.cpp src/platform/win32/system_info.cpp src/platform/win32/termination.cpp src/platform/win32/text.cpp
  src/platform/win32/text_display.cpp
  src/platform/win32/trust.cpp src/platform/win32/window_system.cpp)
# The resources are looked up by the platform layer (FindIconResource, FindMenuResource): built into it.
set(QN_RES_SOURCES res/icon_107.cpp res/menu_129.cpp res/resources.cpp)
set(QN_PLATFORM_HEADERS
  platform/desktop_notification.h platform/files.h platform/journal.h platform/journal_lines.h platform/memory.h platform/module.h platform/registry.h
  platform/shared_memory.h platform/shell.h platform/sound.h platform/status_notifier.h
  platform/session_events.h platform/system_info.h platform/termination.h platform/text.h platform/trust.h platform/window_system.h)
# The implementation's own headers: for its sources, and for the tests and fuzzers of its internals.
set(QN_PLATFORM_POSIX_HEADERS
  platform/posix/bounded_file.h platform/posix/guarded_folder.h platform/posix/menu_layout.h platform/posix/module_file.h
  platform/posix/notification_inhibit.h platform/posix/registry_file.h platform/posix/session_bus.h
  platform/posix/spawn.h)
set(QN_PLATFORM_WIN32_HEADERS platform/win32/unmacro.h platform/win32/win32_util.h)

# What a player module builds against, and nothing else.
set(QN_PLAYER_API_HEADERS player/player_interface.h player/notifier_window_api.h)

set(QN_PLAYER_SOURCES src/player/click_callback.cpp src/player/module_check.cpp src/player/player_links.cpp)
set(QN_PLAYER_HEADERS player/click_callback.h player/counted_ref.h player/module_check.h player/player_links.h)

set(QN_DEVICE_SOURCES src/device/device_id.cpp)
set(QN_DEVICE_HEADERS device/device_id.h)

set(QN_NOTIFY_SOURCES src/notify/balloon.cpp)
set(QN_NOTIFY_HEADERS notify/balloon.h)

set(QN_HTTP_HEADERS pushservice/http_client.h)
set(QN_HTTP_PRIVATE_HEADERS pushservice/header_text.h)
set(QN_PUSHSERVICE_SOURCES src/pushservice/push_client.cpp)
set(QN_PUSHSERVICE_HEADERS pushservice/push_client.h)

# Paho's synchronous calls on libmosquitto; its folder holds the MQTTClient.h that stands in for Paho's.
set(QN_MQTT_ON_MOSQUITTO_SOURCES src/platform/win32/paho_on_mosquitto/paho_on_mosquitto.cpp)

# JSON read from outside, for the push service and the push channel alike (JsonCpp only).
set(QN_JSONREAD_SOURCES src/jsonread/jsonread.cpp)
set(QN_JSONREAD_HEADERS jsonread/jsonread.h)

set(QN_PUSHCHANNEL_SOURCES src/pushchannel/push_channel.cpp src/pushchannel/push_decoder.cpp src/pushchannel/push_drop.cpp)
set(QN_PUSHCHANNEL_HEADERS pushchannel/push_channel.h pushchannel/push_decoder.h pushchannel/push_drop.h
  pushchannel/push_sink.h)

# The top: the program's state, where the subsystems' objects are made and wired; start-up, shutdown, the
# window procedure, the tray icon, the push presenter; settings, the shared window tables, the history.
set(QN_APP_SOURCES src/app/app_state.cpp src/app/command_line.cpp src/app/notification_history.cpp src/app/tray_menu.cpp
  src/app/push_presenter.cpp src/app/settings.cpp src/app/shared_memory.cpp src/app/startup.cpp src/app/shutdown.cpp
  src/app/tray_icon.cpp src/app/window_proc.cpp)
set(QN_APP_HEADERS app/app_state.h app/command_line.h app/notification_history.h app/push_presenter.h
  app/settings.h app/shared_memory.h app/shutdown.h app/startup.h app/tray_icon.h app/tray_menu.h app/window_proc.h)

# Every source of the tree is in one list above (or is a program's own: main, the exports, the HTTP
# transports that each build names), so a new file is never silently left out of the build.
file(GLOB_RECURSE qn_all_sources RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/res/*.cpp)
set(qn_listed ${QN_PLATFORM_SOURCES} ${QN_PLATFORM_POSIX_SOURCES} ${QN_PLATFORM_WIN32_SOURCES} ${QN_RES_SOURCES}
  ${QN_PLAYER_SOURCES} ${QN_DEVICE_SOURCES} ${QN_NOTIFY_SOURCES} ${QN_PUSHSERVICE_SOURCES}
  ${QN_MQTT_ON_MOSQUITTO_SOURCES} ${QN_JSONREAD_SOURCES} ${QN_PUSHCHANNEL_SOURCES} ${QN_APP_SOURCES} src/app/main.cpp
  src/app/module_exports.cpp
  src/pushservice/http_client.cpp src/pushservice/http_client_wininet.cpp src/pushservice/http_request.cpp)
list(REMOVE_ITEM qn_all_sources ${qn_listed})
if(qn_all_sources)
  message(FATAL_ERROR "cmake/libraries.cmake: add ${qn_all_sources} to the source list of its library")
endif()

# ---- Offered headers ----------------------------------------------------------------------------------
# qn_offer_headers(<target> <PUBLIC|PRIVATE|INTERFACE> <header under src/> ...): the target (and, unless
# PRIVATE, whoever links it) includes exactly these headers by their usual names ("platform/text.h"). They
# are links in a folder of the target's own under the build tree; the folder is made anew at every configure,
# so a header taken off a list is gone.
set(QN_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/include)
function(qn_offer_headers target scope)
  set(root ${QN_INCLUDE_ROOT}/${target})
  if(scope STREQUAL "PRIVATE")
    string(APPEND root "-private")
  endif()
  file(REMOVE_RECURSE ${root})
  foreach(header IN LISTS ARGN)
    get_filename_component(folder ${root}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${header} ${root}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# ---- The libraries, from the bottom up ----------------------------------------------------------------
# The platform layer knows no subsystem.
string(TOUPPER ${QN_PLATFORM_DIR} platform_dir)
add_library(qn_platform STATIC ${QN_PLATFORM_SOURCES} ${QN_PLATFORM_${platform_dir}_SOURCES} ${QN_RES_SOURCES})
qn_offer_headers(qn_platform PUBLIC ${QN_PLATFORM_HEADERS})
qn_offer_headers(qn_platform PRIVATE ${QN_PLATFORM_${platform_dir}_HEADERS})
target_include_directories(qn_platform PRIVATE ${QN_GENERATED_DIR})
target_link_libraries(qn_platform PRIVATE ${QN_PLATFORM_LIBS})
# The implementation's own headers, for the tests and fuzzers of the platform layer's internals.
add_library(qn_platform_internals INTERFACE)
target_include_directories(qn_platform_internals INTERFACE ${QN_INCLUDE_ROOT}/qn_platform-private)
target_link_libraries(qn_platform_internals INTERFACE qn_platform ${QN_PLATFORM_LIBS})

add_library(qn_player_api INTERFACE)
qn_offer_headers(qn_player_api INTERFACE ${QN_PLAYER_API_HEADERS})

# The HTTP client needs nothing but the platform layer; its caller hands it the CA file.
add_library(qn_http STATIC src/pushservice/http_request.cpp ${QN_HTTP_SOURCES})
qn_offer_headers(qn_http PUBLIC ${QN_HTTP_HEADERS})
qn_offer_headers(qn_http PRIVATE ${QN_HTTP_PRIVATE_HEADERS})
target_link_libraries(qn_http PRIVATE qn_platform ${QN_HTTP_LIBS})

if(QN_MQTT_ON_MOSQUITTO)
  add_library(qn_mqtt STATIC ${QN_MQTT_ON_MOSQUITTO_SOURCES})
  target_include_directories(qn_mqtt PUBLIC ${PROJECT_SOURCE_DIR}/src/platform/win32/paho_on_mosquitto)
  target_include_directories(qn_mqtt PRIVATE ${QN_MOSQUITTO_INCLUDE_DIR})
  target_compile_definitions(qn_mqtt PRIVATE LIBMOSQUITTO_STATIC)
  target_link_libraries(qn_mqtt PRIVATE ${QN_MOSQUITTO_LIBRARY} ws2_32 Threads::Threads)
endif()

add_library(qn_player STATIC ${QN_PLAYER_SOURCES})
qn_offer_headers(qn_player PUBLIC ${QN_PLAYER_HEADERS})
target_link_libraries(qn_player PUBLIC qn_platform qn_player_api)

add_library(qn_device STATIC ${QN_DEVICE_SOURCES})
qn_offer_headers(qn_device PUBLIC ${QN_DEVICE_HEADERS})
target_link_libraries(qn_device PUBLIC qn_platform qn_player_api)

# Balloons know nothing of the push channel that shows pushes through them.
add_library(qn_notify STATIC ${QN_NOTIFY_SOURCES})
qn_offer_headers(qn_notify PUBLIC ${QN_NOTIFY_HEADERS})
target_link_libraries(qn_notify PUBLIC qn_platform)

if(NOT QN_HAVE_MQTT_AND_JSON)
  return()
endif()

# Beneath both the push service and the push channel, which do not know each other.
add_library(qn_jsonread STATIC ${QN_JSONREAD_SOURCES})
qn_offer_headers(qn_jsonread PUBLIC ${QN_JSONREAD_HEADERS})
target_link_libraries(qn_jsonread PUBLIC ${QN_JSON_LIBS})

add_library(qn_pushservice STATIC ${QN_PUSHSERVICE_SOURCES})
qn_offer_headers(qn_pushservice PUBLIC ${QN_PUSHSERVICE_HEADERS})
target_link_libraries(qn_pushservice PUBLIC qn_player_api qn_http PRIVATE qn_device qn_jsonread qn_platform)

# The push service and the push channel do not know each other. The channel ends at its sink: it knows
# nothing of the player, the balloons or the history. The MQTT library stays visible to the channel's
# users: their tests drive clients of their own.
add_library(qn_pushchannel STATIC ${QN_PUSHCHANNEL_SOURCES})
qn_offer_headers(qn_pushchannel PUBLIC ${QN_PUSHCHANNEL_HEADERS})
target_link_libraries(qn_pushchannel PUBLIC ${QN_MQTT_LIBS} PRIVATE qn_jsonread qn_platform)

# The top, which links every subsystem and is linked by none.
add_library(qn_app STATIC ${QN_APP_SOURCES})
qn_offer_headers(qn_app PUBLIC ${QN_APP_HEADERS})
target_include_directories(qn_app PRIVATE ${QN_GENERATED_DIR})
target_link_libraries(qn_app PUBLIC qn_platform qn_player_api qn_notify qn_player qn_pushchannel qn_pushservice
  PRIVATE qn_device)

# The window calls that a player module uses, exported from every executable that may load one.
add_library(qn_exports OBJECT src/app/module_exports.cpp)
target_link_libraries(qn_exports PRIVATE qn_platform qn_player_api)
