// The Windows build's own facts: the resources compiled by windres, the full notify-icon record, the menu
// as the tray shows it, the registry, file mappings and window handles shared by two real processes, and
// the system facts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/shared_memory.h"
#include "platform/shell.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "platform/desktop_notification.h"
#include "platform/files.h"
#include "platform/journal.h"
#include "platform/sound.h"
#include "platform/window_system.h"
#include "support/test_support.h"

// Windows after the platform headers: its macros of the same names would rename their declarations.
// Below, the constants that Windows defines as macros are used by their (equal) Windows values.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include "platform/win32/unmacro.h"

namespace {

using namespace std::chrono_literals;

// Joins the process id to a random number, giving text such as "1234-987654321", so that two runs
// of this program at once do not share a registry key or a mapping name.
std::string UniqueSuffix() {
    std::random_device random;
    return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(random());
}

// Looks the resource up in the running executable, which is what a null module handle means to
// FindResourceW. A resource that is not there and one without bytes both come back as an empty
// string, so callers check the size before they index into the result.
std::string ResourceText(LPCWSTR type, LPCWSTR name) {
    HRSRC found = FindResourceW(nullptr, name, type);
    if (!found) return std::string();
    HGLOBAL loaded = LoadResource(nullptr, found);
    const char* data = static_cast<const char*>(LockResource(loaded));
    // The length is given explicitly because a resource has no terminating zero and may hold zero
    // bytes, as the icon directory does. The locked memory belongs to the loaded module and is not
    // released here.
    return data ? std::string(data, SizeofResource(nullptr, found)) : std::string();
}

// ---- Resources -----------------------------------------------------------------------------------------

struct MenuItemCase {
    // Zero-based, with separators counted, because the items are fetched by position and not by
    // id.
    int position;
    UINT id;           // 0 for a separator
    std::u16string text;
};

// Asks for the resource under the Korean language id first, because platform::LoadMenu takes no
// language, and then walks the loaded menu item by item.
TEST(Resources, Menu129IsKoreanWithTheItemsInOrder) {
    EXPECT_NE(FindResourceExW(nullptr, MAKEINTRESOURCEW(4) /* RT_MENU */, MAKEINTRESOURCEW(129),
                              MAKELANGID(LANG_KOREAN, SUBLANG_DEFAULT)),
              nullptr);
    const platform::HMENU menu = platform::LoadMenu(129);
    ASSERT_NE(menu, 0u);
    ASSERT_EQ(platform::GetMenuItemCount(menu), 1);
    wchar_t caption[64] = {};
    // Reads the caption with the native call, so the platform handle has to be the Windows handle
    // itself. Copying at most 63 units into 64 zeroed ones leaves a terminator in place.
    GetMenuStringW(reinterpret_cast<HMENU>(menu), 0, caption, 63, MF_BYPOSITION);
    EXPECT_EQ(platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(caption)), "Alert");
    const platform::HMENU popup = platform::GetSubMenu(menu, 0);
    ASSERT_NE(popup, 0u);
    // Separators take up positions of their own: the last entry is at position 5 although it is
    // only the fourth command.
    const std::vector<MenuItemCase> expected = {
        {0, 32776, u"쿼르플레이어 실행"}, {1, 32774, u"로그인"}, {2, 0, u""},
        {3, 32778, u"알림 시 소리 출력"}, {4, 0, u""},        {5, 32772, u"종료"},
    };
    ASSERT_EQ(platform::GetMenuItemCount(popup), static_cast<int>(expected.size()));
    for (const MenuItemCase& c : expected) {
        SCOPED_TRACE(c.position);
        MENUITEMINFOW info{};
        wchar_t text[128] = {};
        // GetMenuItemInfoW refuses a record whose cbSize is not set.
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING;
        info.dwTypeData = text;
        // On entry this is the room in the text buffer, on return the length of the item's text.
        // The record is therefore built anew for each item instead of being reused.
        info.cch = 127;
        ASSERT_TRUE(GetMenuItemInfoW(reinterpret_cast<HMENU>(popup), c.position, TRUE, &info));
        EXPECT_EQ((info.fType & MFT_SEPARATOR) != 0, c.id == 0);
        // A separator is recognised by its type bit alone; its id and text are not compared.
        if (c.id != 0) {
            EXPECT_EQ(info.wID, c.id);
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)), c.text);
        }
    }
    // The popup gets no call of its own: destroying a menu in Windows destroys its submenus too.
    EXPECT_TRUE(platform::DestroyMenu(menu));
}

// Decodes the icon's group directory by hand to learn which sizes were compiled in, then checks
// that the platform's icon lookups agree on the same resource.
TEST(Resources, Icon107HasThreeImages) {
    // The group directory: reserved, type 1, count, then 14-byte entries (width, height, ...).
    const std::string group = ResourceText(MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, MAKEINTRESOURCEW(107));
    // Guards the reads of bytes 4 and 5 below, since a missing resource arrives as an empty
    // string.
    ASSERT_GE(group.size(), 6u);
    // The count is a little-endian 16-bit number: bytes 03 00 give 3. Without the casts a byte of
    // 0x80 or more could turn negative and spoil the result.
    const int count = static_cast<unsigned char>(group[4]) | (static_cast<unsigned char>(group[5]) << 8);
    ASSERT_EQ(count, 3);
    // A header of 6 bytes and three entries of 14 make 48 bytes, so the loop below stays inside
    // the string.
    ASSERT_EQ(group.size(), 6u + 14u * 3u);
    std::vector<int> widths;
    // The width is the first byte of each entry, at offsets 6, 20 and 34. The widths are sorted
    // afterwards because the order of the images does not matter.
    for (int i = 0; i < count; ++i) widths.push_back(static_cast<unsigned char>(group[6 + 14 * i]));
    std::sort(widths.begin(), widths.end());
    EXPECT_EQ(widths, (std::vector<int>{16, 32, 48}));
    EXPECT_NE(platform::LoadIcon(107), 0u);
    EXPECT_EQ(platform::GetIconResource(platform::LoadIcon(107)), platform::FindIconResource(107));
    // An id without a resource gives 0, not a substitute icon.
    EXPECT_EQ(platform::LoadIcon(999), 0u);
}

// The version is stored twice in the resource, as text and as packed numbers, and both forms have
// to match ProgramVersion().
TEST(Resources, VersionBlockCarriesTheProgramVersion) {
    wchar_t self[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    DWORD ignored = 0;
    // The version functions work on a file path, not on a loaded module, which is why the
    // program's own path is fetched first. The size found here also sizes the buffer that the
    // results point into.
    const DWORD size = GetFileVersionInfoSizeW(self, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(self, 0, size, block.data()));
    wchar_t* value = nullptr;
    UINT length = 0;
    // The block name is a language and a code page in hexadecimal: 0412 is Korean and 04B0 is
    // 1200, UTF-16. The value returned points into block and is valid only as long as block is.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\041204B0\\FileVersion",
                               reinterpret_cast<void**>(&value), &length));
    EXPECT_EQ(platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(value)), platform::ProgramVersion());
    VS_FIXEDFILEINFO* fixed = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // Each DWORD packs two numbers: 0x00010002 and 0x00030000 give "1.2.3". The fourth number, the
    // low word of the second DWORD, is not compared.
    const std::string dotted = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                               std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                               std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(dotted, platform::ProgramVersion());
}

TEST(Resources, ManifestAsksNoElevationDeclaresDpiCommonControlsAndVistaToTen) {
    // Windows reads an executable's own manifest from id 1 of this type, so the manifest has to be
    // found under exactly that id.
    const std::string manifest = ResourceText(MAKEINTRESOURCEW(24) /* RT_MANIFEST */, MAKEINTRESOURCEW(1));
    ASSERT_FALSE(manifest.empty());
    const std::vector<std::string> required = {
        "level=\"asInvoker\"",
        "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>",
        "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
        "{e2011457-1546-43c5-a5fe-008deee3d3f0}", // Vista
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", // 7
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", // 8
        "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", // 8.1
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", // 10
    };
    // These are plain text searches: a manifest with other quoting, spacing or attribute order
    // fails here even if it means the same.
    for (const std::string& piece : required) EXPECT_NE(manifest.find(piece), std::string::npos) << piece;
    EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos);
}

// ---- The notification area and the menu ----------------------------------------------------------------

platform::LRESULT CALLBACK QuietProc(platform::HWND h, platform::UINT m, platform::WPARAM w, platform::LPARAM l) {
    // Leaves each message to the default handling. The test windows only serve as owners of an
    // icon or a menu, or as a handle for another process to look at; the results are read
    // elsewhere.
    return platform::DefWindowProc(h, m, w, l);
}

// Takes one icon through add, modify and delete, reading the stored record back after each step,
// while an observer notes the order of the calls.
TEST(Tray, NotifyIconRecordIsTheFullOneAndTheTipStaysTerminated) {
    ASSERT_TRUE(platform::RegisterClass(u"QnTrayTest", &QuietProc));
    const platform::HWND window = platform::CreateWindow(u"QnTrayTest", u"tray");
    ASSERT_NE(window, 0u);

    // Lives on the test's stack, so it has to be detached from the shell layer before the test
    // returns.
    struct Recorder : platform::ShellObserver {
        std::vector<platform::UINT> messages;
        void OnNotifyIcon(platform::UINT message, const platform::NOTIFYICONDATA&, bool) override {
            messages.push_back(message);
        }
    } recorder;
    platform::SetShellObserver(&recorder);

    platform::NOTIFYICONDATA add;
    // No icon id is set in any of the three records, and the lookups below use 0; window and id
    // together name the icon.
    add.hWnd = window;
    add.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    add.uCallbackMessage = WM_USER + 10;
    add.hIcon = platform::LoadIcon(107);
    const std::u16string title = u"오르빅TV va vir-64비트(연결 안 됨)";
    // Copies no terminator: the text ends at the zero units that a new record already holds behind
    // it.
    std::copy(title.begin(), title.end(), add.szTip);
    platform::Shell_NotifyIcon(NIM_ADD, add);
    auto stored = platform::GetNotifyIcon(window, 0);
    ASSERT_TRUE(stored);
    EXPECT_EQ(platform::NotifyIconTip(*stored), title);
    // WM_USER is 1024, so the callback message is 1024 + 10 = 1034.
    EXPECT_EQ(stored->uCallbackMessage, 1034u);

    // A tip of 200 units keeps 127 and its terminator.
    platform::NOTIFYICONDATA modify;
    modify.hWnd = window;
    modify.uFlags = NIF_TIP;
    // Fills the whole array, so the record is handed over without a terminator. The stored tip has
    // to be cut to 127 units for the read-back to end where it should.
    for (std::size_t i = 0; i < platform::kNotifyTipUnits; ++i) modify.szTip[i] = u'가';
    platform::Shell_NotifyIcon(NIM_MODIFY, modify);
    stored = platform::GetNotifyIcon(window, 0);
    ASSERT_TRUE(stored);
    EXPECT_EQ(platform::NotifyIconTip(*stored), std::u16string(127, u'가'));
    // The second record named only the tip in its flags, so the icon set by the first has to
    // survive the change.
    EXPECT_EQ(stored->hIcon, add.hIcon);

    platform::NOTIFYICONDATA remove;
    remove.hWnd = window;
    platform::Shell_NotifyIcon(NIM_DELETE, remove);
    EXPECT_FALSE(platform::GetNotifyIcon(window, 0));
    // NIM_ADD, NIM_MODIFY and NIM_DELETE are 0, 1 and 2: one notification for each call, in the
    // order of the calls.
    EXPECT_EQ(recorder.messages, (std::vector<platform::UINT>{0, 1, 2}));
    platform::SetShellObserver(nullptr);
    EXPECT_TRUE(platform::DestroyWindow(window));
}

// Edits the loaded popup, lets an observer answer in the place of a user, and checks both what the
// menu showed and how the choice arrives.
TEST(Tray, MenuChangesReachTheShownMenuAndTheChoiceIsPosted) {
    ASSERT_TRUE(platform::RegisterClass(u"QnMenuTest", &QuietProc));
    const platform::HWND window = platform::CreateWindow(u"QnMenuTest", u"menu");
    ASSERT_NE(window, 0u);
    const platform::HMENU menu = platform::LoadMenu(129);
    const platform::HMENU popup = platform::GetSubMenu(menu, 0);
    ASSERT_NE(popup, 0u);
    // The item keeps its id 32774 and only its text changes, so later lookups by command still
    // find it.
    ASSERT_TRUE(platform::ModifyMenu(popup, 32774, MF_BYCOMMAND | MF_STRING, 32774, u"로그아웃(abc)"));
    // The return value is the state before the call: 0 means the item existed and was unchecked,
    // whereas -1 would mean that there is no such item.
    EXPECT_EQ(platform::CheckMenuItem(popup, 32778, MF_BYCOMMAND | MF_CHECKED), 0);
    // Two insertions at the top move the six loaded items down by two, which gives the eight items
    // and the indexes checked below.
    ASSERT_TRUE(platform::InsertMenu(popup, 0, MF_BYPOSITION | MF_STRING, 20000, u"첫째 - 본문"));
    ASSERT_TRUE(platform::InsertMenu(popup, 1, MF_BYPOSITION | MF_SEPARATOR, 0, u""));

    struct Chooser : platform::ShellObserver {
        platform::MenuSnapshot seen;
        std::optional<platform::UINT> OnTrackPopupMenu(const platform::MenuSnapshot& menu) override {
            // Keeps a copy of the snapshot, so that the checks can run after the menu call has
            // returned.
            seen = menu;
            // Returning an id picks that item without any real input; 32772 is the last item of
            // the menu.
            return 32772u;
        }
    } chooser;
    platform::SetShellObserver(&chooser);
    EXPECT_NE(platform::TrackPopupMenu(popup, 0, 5, 7, window), 0);
    platform::SetShellObserver(nullptr);

    ASSERT_EQ(chooser.seen.items.size(), 8u);
    EXPECT_EQ(chooser.seen.items[0].id, 20000u);
    EXPECT_EQ(chooser.seen.items[0].text, u"첫째 - 본문");
    EXPECT_TRUE(chooser.seen.items[1].separator());
    EXPECT_EQ(chooser.seen.items[2].text, u"쿼르플레이어 실행");
    EXPECT_EQ(chooser.seen.items[3].text, u"로그아웃(abc)");
    // Index 5 is the loaded position 3 moved down by two, the item that was checked above. Index 7
    // is the loaded position 5, which was never checked.
    EXPECT_TRUE(chooser.seen.items[5].checked());
    EXPECT_FALSE(chooser.seen.items[7].checked());

    platform::MSG msg;
    // The choice is delivered as a WM_COMMAND message in the queue, with the item's id in wParam,
    // so it has to be fetched before the window is destroyed.
    ASSERT_TRUE(platform::PeekMessage(msg));
    EXPECT_EQ(msg.message, WM_COMMAND);
    EXPECT_EQ(msg.wParam, 32772u);
    EXPECT_TRUE(platform::DestroyMenu(menu));
    EXPECT_TRUE(platform::DestroyWindow(window));
}

// ---- Registry ------------------------------------------------------------------------------------------

class Registry : public ::testing::Test {
protected:
    // A key of its own for each test, so that neither the program's real settings nor another run
    // are touched.
    void SetUp() override { subKey_ = u"Software\\HANVEL\\QnTest-" + platform::Utf8ToUtf16(UniqueSuffix()); }
    // Runs even when an ASSERT has ended the test body early, so the key does not stay behind. The
    // cast holds because wchar_t is 16 bits wide on Windows.
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t*>(subKey_.c_str())); }
    std::u16string subKey_;
};

TEST_F(Registry, ValuesKeepTypeAndBytesAndReportSizes) {
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(subKey_, &key), 0);
    const std::uint32_t sound = 0;
    ASSERT_EQ(platform::RegSetValueEx(key, u"NotifySound", REG_DWORD, &sound, 4), 0);
    const std::u16string guid = u"00112233445566778899AABBCCDDEEFF";
    // The size is in bytes and includes the terminator: 32 digits and one zero unit are 33 units,
    // or 66 bytes.
    ASSERT_EQ(platform::RegSetValueEx(key, u"GUID_QUORPLAYER", REG_SZ, guid.c_str(),
                                      static_cast<std::uint32_t>((guid.size() + 1) * 2)),
              0);
    // Closed and opened again, so that the queries below go through a new handle.
    ASSERT_EQ(platform::RegCloseKey(key), 0);

    ASSERT_EQ(platform::RegCreateKeyEx(subKey_, &key), 0);
    // Starts at 1 because the stored value is 0: a query that succeeded without writing anything
    // would be noticed.
    std::uint32_t value = 1, type = 0, size = 4;
    // The name is given in lower case on purpose, since value names compare without case.
    EXPECT_EQ(platform::RegQueryValueEx(key, u"notifysound", &type, &value, &size), 0);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 0u);
    size = 0;
    // A null data pointer asks only for type and size, so the size passed in does not have to be
    // large enough.
    EXPECT_EQ(platform::RegQueryValueEx(key, u"GUID_QUORPLAYER", &type, nullptr, &size), 0);
    EXPECT_EQ(size, 66u);
    char16_t small[4] = {};
    size = sizeof small;
    // Eight bytes are offered for 66: the call fails but still reports the size that is needed.
    EXPECT_EQ(platform::RegQueryValueEx(key, u"GUID_QUORPLAYER", &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 66u);
    // Has room for the terminator as a unit of the string, which is why the comparison appends one
    // to guid.
    std::u16string back(33, u'\0');
    size = 66;
    EXPECT_EQ(platform::RegQueryValueEx(key, u"GUID_QUORPLAYER", &type, back.data(), &size), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(back, guid + u'\0');
    EXPECT_EQ(platform::RegQueryValueEx(key, u"GUID_QUORPLAYER_HASH", &type, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(platform::RegCloseKey(key), 0);
    EXPECT_NE(platform::RegCloseKey(nullptr), 0);
}

// ---- Two processes -------------------------------------------------------------------------------------

constexpr std::size_t kTableBytes = 8224;

// Runs this test program again as the peer of one test, with its instructions in the environment.
std::optional<qntest::ChildProcess> StartPeer(const std::string& test,
                                              const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::pair<std::string, std::string>> all = env;
    // Makes IsPeer() true in the child. Without it the selected test would skip itself, and the
    // parent would wait for output that never comes.
    all.emplace_back("QN_PEER", "1");
    return qntest::ChildProcess::Start({platform::GetModuleFileName(), "--gtest_filter=Peer." + test}, all);
}

// The Peer tests are registered like any others, so an ordinary run of the whole program reaches
// them too; this is how they know to skip.
bool IsPeer() { return std::getenv("QN_PEER") != nullptr; }

// The other half of TwoProcessesSeeOneZeroFilledTable: it opens the table by the name in QN_TABLE,
// reports slot 0 and fills slot 1.
TEST(Peer, WritesSlotOne) {
    if (!IsPeer()) GTEST_SKIP() << "run by SharedTables as its second process";
    const char* name = std::getenv("QN_TABLE");
    ASSERT_NE(name, nullptr);
    platform::HANDLE mapping = platform::CreateFileMapping(platform::Utf8ToUtf16(name), kTableBytes);
    ASSERT_NE(mapping, nullptr);
    // Volatile, because another process changes this memory and the compiler must not reuse a
    // value it read earlier.
    auto* slots = static_cast<volatile std::uint64_t*>(platform::MapViewOfFile(mapping, kTableBytes));
    ASSERT_NE(slots, nullptr);
    std::printf("saw %llx\n", static_cast<unsigned long long>(slots[0]));
    slots[1] = 0x1122334455667788ull;
    std::fflush(stdout);
}

// The other half of AnotherProcessWindowIsLiveUntilItEnds: it prints its window handle and then
// stays alive until the parent kills it.
TEST(Peer, HoldsAWindow) {
    if (!IsPeer()) GTEST_SKIP() << "run by SharedTables as its second process";
    ASSERT_TRUE(platform::RegisterClass(u"QnPeerWindow", &QuietProc));
    const platform::HWND window = platform::CreateWindow(u"QnPeerWindow", u"peer");
    ASSERT_NE(window, 0u);
    std::printf("window %llu\n", static_cast<unsigned long long>(window));
    // The process goes on running, so an unflushed line could stay in the buffer while the parent
    // waits for it.
    std::fflush(stdout);
    // Until the test ends it (bounded: 30 s).
    for (int i = 0; i < 3000; ++i) {
        // The window belongs to this thread, so messages sent to it from outside are answered only
        // while the thread pumps.
        platform::PumpMessages();
        Sleep(10);
    }
}

TEST(SharedTables, TwoProcessesSeeOneZeroFilledTable) {
    const std::u16string name = u"_QnTestTable_" + platform::Utf8ToUtf16(UniqueSuffix());
    // The 8224 bytes end inside a third 4096-byte page. The oversized view below therefore asks
    // for four pages more, since a few bytes more could still fit into that last page.
    platform::HANDLE mapping = platform::CreateFileMapping(name, kTableBytes);
    ASSERT_NE(mapping, nullptr);
    auto* slots = static_cast<volatile std::uint64_t*>(platform::MapViewOfFile(mapping, kTableBytes));
    ASSERT_NE(slots, nullptr);
    // 8224 / 8 = 1028 slots, each of which has to start at zero without anybody having written it.
    for (std::size_t i = 0; i < kTableBytes / 8; ++i) ASSERT_EQ(slots[i], 0u) << i;
    // No view may reach past the object's end.
    EXPECT_EQ(platform::MapViewOfFile(mapping, kTableBytes + 4096 * 4), nullptr);
    // Written before the peer starts, so that its first read already finds the value.
    slots[0] = 0xABCDEFull;

    auto peer = StartPeer("WritesSlotOne", {{"QN_TABLE", platform::Utf16ToUtf8(name)}});
    ASSERT_TRUE(peer);
    std::optional<std::string> line;
    // The peer's output also carries the test framework's own lines, so reading goes on until one
    // starts with "saw ". The 200 tries bound the loop if none does.
    for (int i = 0; i < 200 && !(line && line->rfind("saw ", 0) == 0); ++i) line = peer->ReadLine(10s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "saw abcdef");
    EXPECT_EQ(peer->Wait(30s), 0);
    // Read only after the peer has exited, so its write is certainly done; the table lives on
    // because this process still holds it.
    EXPECT_EQ(slots[1], 0x1122334455667788ull);
    EXPECT_TRUE(platform::UnmapViewOfFile(const_cast<std::uint64_t*>(slots)));
    EXPECT_TRUE(platform::CloseHandle(mapping));
}

TEST(SharedTables, AnotherProcessWindowIsLiveUntilItEnds) {
    auto peer = StartPeer("HoldsAWindow", {});
    ASSERT_TRUE(peer);
    std::optional<std::string> line;
    for (int i = 0; i < 200 && !(line && line->rfind("window ", 0) == 0); ++i) line = peer->ReadLine(10s);
    ASSERT_TRUE(line);
    // Skips the seven characters of "window " and parses the decimal handle that the peer printed.
    const platform::HWND window = std::stoull(line->substr(7));
    EXPECT_TRUE(platform::IsWindow(window));
    EXPECT_EQ(platform::GetWindowTitle(window), u"peer");
    peer->Kill();
    // Windows destroys the windows of a process that ends, but not necessarily before Kill()
    // returns, hence the wait.
    EXPECT_TRUE(qntest::WaitUntil([&] { return !platform::IsWindow(window); }, 10s));
}

// ---- System facts --------------------------------------------------------------------------------------

TEST(SystemInfo, FactsOfThisMachine) {
    EXPECT_TRUE(platform::IsProcessorSse2Present()); // every x86-64 processor has it
    const platform::OsVersion version = platform::GetVersionEx();
    EXPECT_GE(version.major, 6); // the manifest's range starts at Vista
    const std::optional<platform::OsVersion> windows = platform::GetWindowsVersion();
    ASSERT_TRUE(windows.has_value());
    // Two separate queries have to agree on the major version.
    EXPECT_EQ(windows->major, version.major);
    const std::string self = platform::GetModuleFileName();
    EXPECT_NE(self.find("win_platform_test.exe"), std::string::npos) << self;
    // Paths are handed out with forward slashes even on Windows.
    EXPECT_EQ(self.find('\\'), std::string::npos) << self;
    EXPECT_TRUE(platform::GetFileAttributesEx(self));
    EXPECT_FALSE(platform::GetFileAttributesEx(self + ".missing"));
    // Owners and modes are not Windows' access rules: whatever exists passes the owner-and-mode judgement.
    EXPECT_EQ(platform::GetFileGuard(self), platform::FileGuard::Guarded);
    EXPECT_EQ(platform::GetFileGuardWithFolder(self), platform::FileGuard::Guarded);
    EXPECT_EQ(platform::GetFileGuard(self + ".missing"), platform::FileGuard::Absent);
    // On a machine without adapters the loop checks nothing and the test still passes.
    for (const platform::AdapterAddress& a : platform::GetAdaptersInfo()) EXPECT_LE(a.length, 8u);
}

TEST(SystemInfo, GuidTextsAndFreshGuids) {
    const platform::GUID example{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
    // The first three fields are printed as numbers and the last eight bytes in their order, split
    // into two and six.
    EXPECT_EQ(platform::StringFromGUID2(example), u"{00112233-4455-6677-8899-AABBCCDDEEFF}");
    platform::GUID a, b;
    ASSERT_TRUE(platform::CoCreateGuid(&a));
    ASSERT_TRUE(platform::CoCreateGuid(&b));
    EXPECT_NE(platform::StringFromGUID2(a), platform::StringFromGUID2(b));
    // The version is the top four bits of Data3: 0x4ABC >> 12 is 4.
    EXPECT_EQ(a.Data3 >> 12, 4); // version 4
    EXPECT_FALSE(platform::CoCreateGuid(nullptr));
}

// ---- Shell: starting programs, sound, balloons ---------------------------------------------------------

bool UnderWine() {
    // Wine's ntdll exports wine_get_version and the Windows one does not. GetModuleHandleW adds no
    // reference, so there is nothing to release.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(Peer, RecordsItsCommandLine) {
    if (!IsPeer()) GTEST_SKIP() << "started by ShellExecute in Shell.ExecuteStartsTheProgramWithItsParameters";
    const char* out = std::getenv("QN_PEER_OUT");
    ASSERT_NE(out, nullptr);
    // Writes the raw command line, not the parsed arguments, so that the parent can compare the
    // parameter string character for character.
    ASSERT_TRUE(qntest::WriteFile(out, platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(GetCommandLineW()))));
}

TEST(Shell, ExecuteStartsTheProgramWithItsParameters) {
    qntest::TempDir dir;
    const std::string out = dir / "command-line.txt";
    // ShellExecute takes no environment, so the variables are set in this process for the child to
    // inherit.
    qntest::ScopedEnv peer("QN_PEER", std::string("1"));
    qntest::ScopedEnv where("QN_PEER_OUT", out);
    // The parameter string goes to the program as it is: here one switch of the test program and a link.
    const std::u16string parameters = u"--gtest_filter=Peer.RecordsItsCommandLine live://channel/1";
    ASSERT_TRUE(platform::ShellExecute(0, u"open", platform::Utf8ToUtf16(platform::GetModuleFileName()), parameters));
    // ShellExecute does not wait for the program, so its output file is polled for.
    ASSERT_TRUE(qntest::WaitUntil([&] { return qntest::ReadFile(out).has_value(); }, 30s));
    std::optional<std::string> line;
    // The file can exist before its text is written, hence a second wait for content.
    ASSERT_TRUE(qntest::WaitUntil([&] { line = qntest::ReadFile(out); return line && !line->empty(); }, 10s));
    EXPECT_NE(line->find("--gtest_filter=Peer.RecordsItsCommandLine live://channel/1"), std::string::npos) << *line;
    EXPECT_FALSE(platform::ShellExecute(0, u"open", u"Z:/no/such/program.exe", u""));
    EXPECT_FALSE(platform::ShellExecute(0, u"edit", platform::Utf8ToUtf16(platform::GetModuleFileName()), u""));
}

TEST(Peer, WritesJournalLines) {
    if (!IsPeer()) GTEST_SKIP() << "run by Journal.LinesGoToStandardErrorWithTheTimeAndTheirPriority";
    // Expected in the parent as <6>, <4> and <7>, with the line break of the second text turned
    // into a space.
    platform::WriteJournal(platform::JournalPriority::Info, "started, version 0");
    platform::WriteJournal(platform::JournalPriority::Warning, "two\nlines");
    platform::WriteJournal(platform::JournalPriority::Debug, "push dropped: bad JSON");
}

TEST(Journal, LinesGoToStandardErrorWithTheTimeAndTheirPriority) {
    qntest::TempDir dir;
    const std::string errors = dir / "stderr.txt";
    auto peer = qntest::ChildProcess::Start({platform::GetModuleFileName(), "--gtest_filter=Peer.WritesJournalLines"},
                                            {{"QN_PEER", "1"}}, errors);
    ASSERT_TRUE(peer);
    // The lines are read only after the peer has ended, when they have all been written.
    ASSERT_EQ(peer->Wait(60s), 0);
    const std::optional<std::string> text = qntest::ReadFile(errors);
    ASSERT_TRUE(text);
    // Each line with the local time to the millisecond in front.
    const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
    // With the stamps removed, the three lines have to follow each other directly. A search
    // instead of a comparison allows other output around them.
    EXPECT_NE(std::regex_replace(*text, stamp, "").find("<6>started, version 0\n<4>two lines\n<7>push dropped: bad JSON\n"),
              std::string::npos)
        << *text;
    // The search above would also pass if there were no stamps at all, so this one demands a stamp
    // at the start of a line.
    EXPECT_TRUE(std::regex_search(*text, std::regex(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} <6>started)"))) << *text;
}

TEST(Shell, SoundNeedsAReadableFile) {
    qntest::TempDir dir;
    // Three paths that cannot be played: an empty one, a file that does not exist, and a folder.
    EXPECT_FALSE(platform::PlaySound(""));
    EXPECT_FALSE(platform::PlaySound(dir / "Alarm.wav"));
    EXPECT_FALSE(platform::PlaySound(dir.path()));
}

// Wine does not register the shell's balloon object (CoCreateInstance answers REGDB_E_CLASSNOTREG), so
// there the program runs without balloons, as it does on a Windows whose shell lacks the object.
TEST(Balloons, ObjectExistsOnWindowsAndIsNotRegisteredUnderWine) {
    // COM has to be initialised on this thread before an object can be created on it.
    CoInitialize(nullptr);
    const std::unique_ptr<platform::DesktopNotifications> balloons = platform::DesktopNotifications::Open();
    if (UnderWine()) {
        EXPECT_EQ(balloons, nullptr) << "Wine now offers CLSID_UserNotification: test the balloons for real";
    } else {
        ASSERT_NE(balloons, nullptr);
        EXPECT_TRUE(balloons->SupportsActions());
    }
}

} // namespace
