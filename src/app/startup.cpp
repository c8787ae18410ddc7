#include "app/startup.h"

#include "app/app_state.h"
#include "app/window_proc.h"
#include "device/device_id.h"
#include "platform/files.h"
#include "platform/journal_lines.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/session_events.h"
#include "platform/shell.h"
#include "platform/status_notifier.h"
#include "platform/system_info.h"
#include "platform/termination.h"
#include "platform/text.h"
#include "player/module_check.h"

using namespace platform;

namespace {

std::size_t Utf16Length(const std::string& utf8) { return Utf8ToUtf16(utf8).size(); }

} // namespace

void LoadPlayerModule() {
    HMODULE module = nullptr;
    if (const auto error = LoadAuthenticPlayerModule(g_app.playerModulePath, g_app.settings.trustAnchorsFile, &module)) {
        if (*error == PlayerModuleError::RefusedByLoader) {
            WriteJournal(JournalEvent::PlayerModuleRefusedByLoader);
            return;
        }
        WriteJournal(*error == PlayerModuleError::NotFound ? JournalEvent::PlayerModuleNotFound
                                                           : JournalEvent::PlayerModuleUnsigned);
        if (g_app.balloons) g_app.balloons->ShowTransient(u"", kModuleNotLoadedText);
        return;
    }
    auto getFunctions = reinterpret_cast<GetPlayerFunctionsFn>(GetProcAddress(module, "GetPlayerFunctions"));
    if (!getFunctions) {
        WriteJournal(JournalEvent::PlayerModuleWithoutEntry);
        return;
    }
    IPlayerFunctions* functions = nullptr;
    getFunctions(PLAYER_INTERFACE_CODE, &functions);
    if (!functions) {
        WriteJournal(JournalEvent::PlayerModuleWithoutInterface);
        return;
    }
    AdoptPlayerFunctions(functions);
    g_app.playerFunctions->SetProductName(0, kProductName);
    WriteJournal(JournalEvent::PlayerModuleLoaded);
}

namespace {

KeyPtr OpenSettingsKeyAndReadSound() {
    KeyPtr key = CreateKey(kSettingsKey);
    if (!key) return nullptr;
    std::int32_t value = 0;
    std::uint32_t size = sizeof value;
    if (RegQueryValueEx(key.get(), kNotifySoundValueName, nullptr, &value, &size) == ERROR_SUCCESS &&
        size == sizeof value)
        g_app.notifySound = value;
    return key;
}

bool Fits(const std::string& path) { return Utf16Length(path) <= kMaxPathUnits; }

// A folder decides the search when neither it nor the module in it can have been put there or changed
// by another user: a planted module would otherwise choose the program that is started.
bool HoldsPlayerModule(const std::string& dir) {
    return GetFileGuardWithFolder(dir + kPlayerModuleFileName) == FileGuard::Guarded;
}

// The three paths in `dir`; a path whose folder or file other users can change is left empty, so that
// nothing is ever loaded, started or played from it.
PlayerFiles PlayerFilesIn(const std::string& dir) {
    PlayerFiles found;
    const std::pair<std::string*, const char*> files[] = {{&found.module, kPlayerModuleFileName},
                                                          {&found.program, kPlayerProgramFileName},
                                                          {&found.sound, kAlarmSoundFileName}};
    for (const auto& [target, name] : files) {
        const std::string path = dir + name;
        *target = GetFileGuardWithFolder(path) == FileGuard::OpenToOthers ? std::string() : path;
    }
    return found;
}

} // namespace

PlayerFiles LocatePlayer(const std::string& ownPath, const std::vector<std::string>& installedDirs) {
    if (!Fits(ownPath)) return {};
    std::string topmost;
    for (std::size_t end = ownPath.size(); end-- > 0;) {
        if (ownPath[end] != '/') continue;
        const std::string dir = ownPath.substr(0, end + 1);
        // A path that would not fit is not probed: nothing is ever loaded from a cut path.
        if (!Fits(dir + kPlayerModuleFileName)) continue;
        topmost = dir;
        if (HoldsPlayerModule(dir)) return PlayerFilesIn(dir);
    }
    // An installed player keeps its files in folders of its own.
    for (const std::string& installed : installedDirs) {
        if (installed.empty()) continue;
        const std::string dir = installed.back() == '/' ? installed : installed + "/";
        if (Fits(dir + kPlayerModuleFileName) && HoldsPlayerModule(dir)) return PlayerFilesIn(dir);
    }
    if (!topmost.empty()) return PlayerFilesIn(topmost);
    return {};
}

void LocatePlayerOf(const std::string& ownPath) {
    const PlayerFiles files = LocatePlayer(ownPath, g_app.settings.playerDirs);
    g_app.playerModulePath = files.module;
    g_app.playerExePath = files.program;
    g_app.soundPath = files.sound;
}

bool RegisterMainWindowClass() { return RegisterClass(kWindowClassName, MainWindowProc); }

bool CreateMainWindow() {
    g_app.shutDownDone = false;
    g_app.window = CreateWindow(kWindowClassName, kWindowTitle);
    if (!g_app.window) return false;
    ClaimWindowSlot(g_app.notifierTable, g_app.window);
    SetTimer(g_app.window, TIMER_LOGIN_PROMPT, LOGIN_PROMPT_DELAY_MS);
    SetTimer(g_app.window, TIMER_CONNECTION_CHECK, FIRST_CONNECTION_CHECK_MS);
    g_app.taskbarCreatedMessage = RegisterWindowMessage(u"TaskbarCreated");
    RecreateTrayIcon();
    return true;
}

void StartSession() {
    g_app.sessionKey = OpenSettingsKeyAndReadSound();
    g_app.deviceId = GetDeviceId(g_app.playerFunctions, false);
    g_app.platform = kPlatformText;
    g_app.pushService = std::make_unique<PushServiceClient>(
        PushServiceSettings{g_app.settings.pushApiHost, g_app.settings.httpsCaFile}, g_app.playerFunctions,
        g_app.deviceId, g_app.platform);
    if (g_app.playerFunctions) {
        g_app.playerClient = g_app.playerFunctions->CreateClient(g_app.window, 0, 5107, 0);
        g_app.playerInstance = g_app.playerFunctions->GetInstance(g_app.playerClient);
    }
}

int RunMessageLoop() {
    MSG msg;
    while (GetMessage(msg)) DispatchMessage(msg);
    return static_cast<int>(msg.wParam);
}

namespace {

int RunStartedNotifier() {
    HoldTerminationSignals();
    g_app.balloons = notify::Balloons::Open(LoadIcon(IDI_MAIN_ICON));
    if (!IsProcessorSse2Present()) {
        WriteJournal(JournalEvent::NoSse2);
        if (g_app.balloons) g_app.balloons->Show(u"", kSse2MissingText);
        return -1;
    }
    LocatePlayerOf(GetModuleFileName());
    g_app.notifierTable.MapTable(kNotifierTableName);
    g_app.playerTable.MapTable(kPlayerTableName);
    if (FindLiveWindow(g_app.notifierTable)) {
        WriteJournal(JournalEvent::AlreadyRunning);
        return -1;
    }
    LoadPlayerModule();
    RegisterMainWindowClass();
    if (!CreateMainWindow()) {
        WriteJournal(JournalEvent::WindowNotCreated);
        return 0;
    }
    PostOnTerminationSignal(g_app.window, WM_CLOSE);
    // The session bus closing or WM_ENDSESSION end the program as a termination signal does; a resume or
    // the network's return brings the next connection check forward.
    WatchSessionEvents(g_app.window, {WM_SESSION_ENDING, WM_MACHINE_RESUMED, WM_NETWORK_BACK});
    // The desktop's tray, when there is one; without it the program runs on as after a failed add.
    StartStatusNotifier(g_app.window, kWindowClassName);
    StartSession();
    const int exitCode = RunMessageLoop();
    ShutDown();
    return exitCode;
}

} // namespace

int RunNotifier() {
    WriteJournal(JournalEvent::Started, {ProgramVersion()});
    const int exitCode = RunStartedNotifier();
    WriteJournal(JournalEvent::Exiting, {std::to_string(ExitStatusSeenByShell(exitCode))});
    return exitCode;
}
