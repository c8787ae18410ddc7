// The life of the process: start-up and the message loop (its end: app/shutdown.h).
#pragma once

#include <string>
#include <vector>

#include "app/shutdown.h"

inline constexpr char kPlayerModuleFileName[] = "QuorPlayer64.dll";
inline constexpr char kPlayerProgramFileName[] = "QuorPlayer64.exe";
inline constexpr char kAlarmSoundFileName[] = "Alarm.wav";
inline constexpr char16_t kProductName[] = u"QuorPlayer64";
inline constexpr char16_t kNotifySoundValueName[] = u"NotifySound";
inline constexpr char16_t kSse2MissingText[] = u"va vir는 SSE2 CPU가 필요 합니다.";
inline constexpr char16_t kModuleNotLoadedText[] = u"쿼르플레이어 모듈을 로딩 할 수 없습니다.";
// Longest path of a located file, in UTF-16 code units without the terminator.
inline constexpr std::size_t kMaxPathUnits = 259;

// The process entry: start-up, message loop, shutdown. Returns the exit code.
int RunNotifier();

// The player's files (UTF-8 paths; empty: none to use).
struct PlayerFiles {
    std::string module;
    std::string program;
    std::string sound;
};
// The player's files for the program's own path: in the first directory from its own upwards that holds
// the player module, else in the first of the installed player's folders (`installedDirs`) that does; in
// the topmost one of the upward search when none does. Only a folder that is owned by this user or root
// and writable by neither group nor others takes part, and only a module so owned and guarded decides; a
// program or sound file that other users can change is taken as absent, and its path is left empty.
PlayerFiles LocatePlayer(const std::string& ownPath, const std::vector<std::string>& installedDirs);
// LocatePlayer with AppState.settings.playerDirs, into AppState's playerModulePath, playerExePath, soundPath.
void LocatePlayerOf(const std::string& ownPath);
// Checks the signature of AppState.playerModulePath and loads it (the cannot-load balloon when refused);
// sets playerFunctions and names the product.
void LoadPlayerModule();

bool RegisterMainWindowClass();
bool CreateMainWindow();

// The start-up steps between the window and the message loop: opens the settings key and reads the sound
// setting, sets the device identifier and the platform, makes the session's push-service client and
// makes the notifier a client of the player. The settings key (null when it did not open) stays in
// AppState.sessionKey for ShutDown.
void StartSession();
// Dispatches messages until WM_QUIT; returns its exit code.
int RunMessageLoop();
