// The shared window tables across real processes: live and dead owners, forged start times, tables left
// behind in a bad state, file modes, and the scan and claim rules on prepared tables.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/shared_memory.h"
#include "platform/text.h"
#include "platform/window_system.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using platform::HWND;

namespace {

// Handle layout: bit 63 zero | 22 bits pid | 30 bits start time | 11 bits serial.
constexpr int kPidShift = 41;
// The serial fills bits 0 to 10, so bit 11 is the lowest bit of the start time. Flipping it gives
// a handle with the same pid and serial whose start time differs by the smallest possible step.
constexpr std::uint64_t kLowestStartBit = 1ull << 11;

std::string Utf8(const char16_t* name) { return platform::Utf16ToUtf8(name); }

// Returns the state letter the kernel shows for the pid, such as 'Z' for a zombie. A zombie keeps
// its /proc entry until its parent collects it; once that has happened the file cannot be opened
// and the answer is nullopt.
std::optional<char> ProcessState(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the search runs from the end of the line. For "12 (a) b) Z 1" the rest is " Z 1", and the
    // extraction skips the space and reads 'Z'.
    std::istringstream f(line.substr(line.rfind(')') + 1));
    char state = 0;
    f >> state;
    return state;
}

std::optional<std::string> FileBytes(const std::string& path) { return qntest::ReadFile(path); }

// Fills n bytes with 1 to 251 over and over: index 250 gives 251, index 251 gives 1 again. No byte
// is zero, so zero-filling shows, and the period does not divide a power of two, so a block moved
// by a page shows as well.
std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(1 + i % 251);
    return s;
}

// Returns the permission bits including set-id and sticky. A failed stat gives 0, which can never
// equal the 0600 the tests expect, so a missing file fails the comparison. Symbolic links are
// followed; where the object itself matters the tests call lstat.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sets the umask for a scope. The umask belongs to the whole process and is inherited by children,
// so the destructor has to put the old one back even when a failed ASSERT leaves the test early.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
    ~ScopedUmask() { umask(old_); }

private:
    mode_t old_;
};

// A process that has mapped the table, created a window and claimed a slot.
struct Peer {
    qntest::ChildProcess process;
    HWND handle = 0;
    // Stays -1 when the peer found its window in no slot after the claim.
    int slot = -1;
};

class Tables : public ::testing::Test {
protected:
    // Holds only while tables live in the isolated runtime directory; the tests that remove
    // XDG_RUNTIME_DIR build their /dev/shm paths themselves.
    std::string PathOf(const char16_t* name) const { return home_.runtimeDir() + "/" + Utf8(name); }

    // Starts a peer and waits for its line. The peer prints only after it has stored its handle,
    // so on return the slot is already visible to other mappings. The result is nullopt if the
    // peer does not start, stays silent for 10 s or prints something else: "NOVIEW" does not begin
    // with a hex digit, so sscanf converts nothing and the text is reported as a failure.
    std::optional<Peer> Claim(const char16_t* name = kNotifierTableName) {
        auto child = qntest::ChildProcess::Start({TABLE_PEER, "claim", Utf8(name)});
        if (!child) return std::nullopt;
        auto line = child->ReadLine(10s);
        if (!line) return std::nullopt;
        Peer peer{std::move(*child)};
        unsigned long long h = 0;
        if (std::sscanf(line->c_str(), "%llx %d", &h, &peer.slot) != 2) {
            ADD_FAILURE() << "peer said: " << *line;
            return std::nullopt;
        }
        peer.handle = static_cast<HWND>(h);
        return peer;
    }

    // What another process's FindLiveWindow answers.
    std::optional<std::string> FindFromPeer(const char16_t* name = kNotifierTableName) {
        auto child = qntest::ChildProcess::Start({TABLE_PEER, "find", Utf8(name)});
        if (!child) return std::nullopt;
        auto line = child->ReadLine(10s);
        child->Wait(10s);
        return line;
    }

    // Must keep the same format as the peer's printf, 16 upper-case digits with leading zeros,
    // because the answers are compared as text.
    static std::string Hex(HWND h) {
        char text[32];
        std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(h));
        return text;
    }

    qntest::IsolatedHome home_;
};

TEST_F(Tables, SecondProcessSeesTheLiveFirstOne) {
    auto first = Claim();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->slot, 0);
    // Bit 63 is zero, so shifting right by 41 leaves the pid alone: for pid 1234 the handle starts
    // at 1234 << 41 and the shift gives 1234 back.
    EXPECT_EQ(static_cast<std::uint64_t>(first->handle) >> kPidShift,
              static_cast<std::uint64_t>(first->process.pid()));

    CSharedMemory table;
    ASSERT_TRUE(table.MapTable(kNotifierTableName));
    EXPECT_EQ(table.view()->slots[0], first->handle);
    EXPECT_TRUE(platform::IsWindow(first->handle));
    EXPECT_EQ(FindLiveWindow(table), first->handle);
    EXPECT_EQ(table.view()->slots[0], first->handle) << "a live slot stays";

    // The peer's claim mode does not scan first; it takes the first free slot. Slot 0 is still
    // held by the first peer, so the second one lands in slot 1.
    auto second = Claim();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->slot, 1);
    EXPECT_EQ(FindFromPeer(), Hex(first->handle)) << "the scan stops at the first live window";
}

enum class Death { KilledAndReaped, Zombie };
// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter in
// messages instead of a raw value.
void PrintTo(Death d, std::ostream* os) { *os << (d == Death::Zombie ? "zombie" : "killed and reaped"); }

class DeadOwner : public Tables, public ::testing::WithParamInterface<Death> {};

// A killed owner has no chance to clear its slot, so its handle stays in the table file. The next
// scan has to judge the handle dead, answer 0 and free the slot, both when the pid is gone and
// when it still exists as a zombie.
TEST_P(DeadOwner, SlotIsFoundDeadAndCleared) {
    auto owner = Claim();
    ASSERT_TRUE(owner);
    ASSERT_EQ(owner->slot, 0);
    const int pid = owner->process.pid();
    if (GetParam() == Death::KilledAndReaped) {
        owner->process.Kill();
    } else {
        owner->process.Signal(SIGKILL); // not reaped: it stays a zombie
        // The signal takes effect some time after it is sent, so the test waits for state 'Z'
        // before scanning. A zombie's pid still exists, and a check that asked only for the pid's
        // existence would take the owner for alive.
        ASSERT_TRUE(qntest::WaitUntil([&] { return ProcessState(pid) == 'Z'; })) << "no zombie";
    }

    CSharedMemory table;
    ASSERT_TRUE(table.MapTable(kNotifierTableName));
    ASSERT_EQ(table.view()->slots[0], owner->handle);
    EXPECT_EQ(FindLiveWindow(table), 0u);
    EXPECT_EQ(table.view()->slots[0], 0u);
    if (GetParam() == Death::Zombie) {
        EXPECT_EQ(ProcessState(pid), 'Z') << "the verdict was about a zombie";
        // This has to come after the state check above, which needs the zombie still uncollected.
        owner->process.Kill();
    }

    // The next notifier after the crash takes the freed slot.
    auto next = Claim();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->slot, 0);
    EXPECT_EQ(FindLiveWindow(table), next->handle);
}

INSTANTIATE_TEST_SUITE_P(Deaths, DeadOwner, ::testing::Values(Death::KilledAndReaped, Death::Zombie),
                         [](const auto& info) {
                             return std::string(info.param == Death::Zombie ? "Zombie" : "KilledAndReaped");
                         });

TEST_F(Tables, HandleWithLivePidButAnotherStartTimeIsDead) {
    auto owner = Claim();
    ASSERT_TRUE(owner);
    // The owner's pid as a process that started at another time had it: the pid has been reused.
    const HWND forged = owner->handle ^ kLowestStartBit;
    ASSERT_NE(forged, owner->handle);
    // Shows that only the start time differs, so the verdict on the forged handle cannot come from
    // a missing process.
    ASSERT_EQ(static_cast<std::uint64_t>(forged) >> kPidShift, static_cast<std::uint64_t>(owner->process.pid()));
    EXPECT_FALSE(platform::IsWindow(forged));
    EXPECT_TRUE(platform::IsWindow(owner->handle));

    CSharedMemory table;
    ASSERT_TRUE(table.MapTable(kNotifierTableName));
    // The forged handle goes in front of the real one, so the scan must clear slot 0 and then
    // carry on to slot 1 instead of stopping at the first entry whose pid is alive.
    table.view()->slots[0] = forged;
    table.view()->slots[1] = owner->handle;
    EXPECT_EQ(FindLiveWindow(table), owner->handle);
    EXPECT_EQ(table.view()->slots[0], 0u);
    EXPECT_EQ(table.view()->slots[1], owner->handle);
}

struct ExistingFile {
    const char* name;
    std::size_t size;
    // Whether MapTable is expected to give a view: true for size 0 and for sizes of at least
    // kWindowTableBytes.
    bool mapped;
};

void PrintTo(const ExistingFile& c, std::ostream* os) { *os << c.name; }

class LeftBehind : public Tables, public ::testing::WithParamInterface<ExistingFile> {};

// Someone else left a table file: one too small is refused and kept as it is; only an empty one is sized.
TEST_P(LeftBehind, TooSmallIsRefusedAndNothingIsShrunkOrChanged) {
    const ExistingFile& c = GetParam();
    const std::string path = PathOf(kNotifierTableName);
    const std::string before = Pattern(c.size);
    ASSERT_TRUE(qntest::WriteFile(path, before));
    {
        // The inner scope ends the table's life before the file is read back and compared.
        CSharedMemory table;
        WindowTable* view = table.MapTable(kNotifierTableName);
        EXPECT_EQ(view != nullptr, c.mapped);
        EXPECT_EQ(table.view(), view);
        if (!view) {
            EXPECT_EQ(FindLiveWindow(table), 0u);
            // Without a view the claim must return and store nothing; the comparison of the file
            // below would show a stray write.
            ClaimWindowSlot(table, 0x1234);
        }
    }
    const auto after = FileBytes(path);
    ASSERT_TRUE(after);
    if (c.size == 0) {
        EXPECT_EQ(*after, std::string(kWindowTableBytes, '\0')) << "an empty object is sized, zero-filled";
    } else {
        EXPECT_EQ(after->size(), before.size());
        // The comparison sits inside EXPECT_TRUE so that a failure prints the short message and
        // not up to 10000 bytes of binary pattern.
        EXPECT_TRUE(*after == before) << "contents changed";
    }
    if (!c.mapped) {
        // Another process meets the same file: no view, no crash.
        auto child = qntest::ChildProcess::Start({TABLE_PEER, "claim", Utf8(kNotifierTableName)});
        ASSERT_TRUE(child);
        EXPECT_EQ(child->ReadLine(10s), "NOVIEW");
        // 3 is the peer's exit code for a table it could not map. A crash would not give it, so
        // the check also shows an orderly end.
        EXPECT_EQ(child->Wait(10s), 3);
        EXPECT_EQ(FileBytes(path), before);
    }
}

// The sizes sit on both sides of the limit: one byte less than the table is refused, the exact
// size is accepted. The larger file is mapped too and keeps all its 10000 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, LeftBehind,
                         ::testing::Values(ExistingFile{"Empty", 0, true}, ExistingFile{"Bytes100", 100, false},
                                           ExistingFile{"OneShort", kWindowTableBytes - 1, false},
                                           ExistingFile{"Exact", kWindowTableBytes, true},
                                           ExistingFile{"Larger", 10000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ModeCase {
    const char* name;
    bool preexisting;
    mode_t mode;
    // Used, like the mode, only when the file is created beforehand.
    std::size_t size;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class FileMode : public Tables, public ::testing::WithParamInterface<ModeCase> {};

// With a umask of 0 nothing is masked out of the mode a file is created with, so 0600 must come
// from the mapping code itself. Files that already exist with wider permissions must be narrowed
// to 0600 as well.
TEST_P(FileMode, IsOwnerOnlyWhateverTheUmask) {
    ScopedUmask mask(0);
    const std::string path = PathOf(kNotifierTableName);
    if (GetParam().preexisting) {
        ASSERT_TRUE(qntest::WriteFile(path, std::string(GetParam().size, '\0')));
        // chmod ignores the umask and sets exactly the mode of the case, whatever mode WriteFile
        // created the file with.
        ASSERT_EQ(chmod(path.c_str(), GetParam().mode), 0);
    }
    CSharedMemory table;
    ASSERT_TRUE(table.MapTable(kNotifierTableName));
    EXPECT_EQ(ModeOf(path), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Modes, FileMode,
                         ::testing::Values(ModeCase{"Fresh", false, 0, 0}, ModeCase{"EmptyWorldWritable", true, 0666, 0},
                                           ModeCase{"FullGroupReadable", true, 0640, kWindowTableBytes}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tables, FreshTableIsZeroFilledAndExactlyTheTableSize) {
    CSharedMemory table;
    WindowTable* view = table.MapTable(kPlayerTableName);
    ASSERT_TRUE(view);
    for (std::size_t i = 0; i < kWindowTableSlots; ++i) ASSERT_EQ(view->slots[i], 0u) << i;
    struct stat st {};
    ASSERT_EQ(stat(PathOf(kPlayerTableName).c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), kWindowTableBytes);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Each case puts something else under the table's name and expects MapTable to return no view,
// although the test's user could reach the object.
TEST_F(Tables, NameThatIsNotOurOwnRegularFileIsRefused) {
    const std::string path = PathOf(kNotifierTableName);
    const std::string target = home_.home() + "/elsewhere";
    // The target is left empty on purpose: an empty file is what MapTable would size, so a link
    // that was followed would show as a target that has grown.
    ASSERT_TRUE(qntest::WriteFile(target, ""));
    struct Case {
        const char* name;
        std::function<bool()> prepare;
    };
    std::vector<Case> cases = {
        {"symbolic link", [&] { return symlink(target.c_str(), path.c_str()) == 0; }},
        {"directory", [&] { return mkdir(path.c_str(), 0700) == 0; }},
    };
    // Only root may give a file to another user, so this case is left out for other users. The
    // file has the full table size, which leaves its owner as the reason for the refusal.
    if (geteuid() == 0) {
        cases.push_back({"another user's file", [&] {
                             return qntest::WriteFile(path, std::string(kWindowTableBytes, '\0')) &&
                                    chown(path.c_str(), 65534, 65534) == 0;
                         }});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // unlink removes a file or link and rmdir a directory; the one that does not fit simply
        // fails. Calling both clears whatever the previous case left, and the results are ignored
        // because the first round finds nothing.
        unlink(path.c_str());
        rmdir(path.c_str());
        ASSERT_TRUE(c.prepare());
        CSharedMemory table;
        EXPECT_EQ(table.MapTable(kNotifierTableName), nullptr);
        EXPECT_EQ(FileBytes(target), "") << "the link's target was not touched";
    }
    unlink(path.c_str());
    rmdir(path.c_str());
}

// Names the series of directories tried for a user: for uid 1000, n = 0 ends in "-1000", n = 1 in
// "-1000.1" and n = 2 in "-1000.2".
std::string OwnSharedDirectory(unsigned uid, int n = 0) {
    const std::string base = "/dev/shm/QuorNotify64-" + std::to_string(uid);
    return n == 0 ? base : base + "." + std::to_string(n);
}

TEST_F(Tables, WithoutRuntimeDirectoryTheTableLivesInADirectoryOfTheUsersOwnInDevShm) {
    struct stat shm {};
    if (stat("/dev/shm", &shm) != 0 || !S_ISDIR(shm.st_mode)) GTEST_SKIP() << "no /dev/shm";
    ScopedUmask mask(0);
    // /dev/shm is shared with the rest of the machine, unlike the isolated home, so the pid in the
    // name keeps this table apart from those of other runs.
    const std::string name = "QnTestTable" + std::to_string(getpid());
    const std::string dir = OwnSharedDirectory(geteuid());
    const std::string path = dir + "/" + name;
    {
        qntest::ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
        CSharedMemory table;
        ASSERT_TRUE(table.MapTable(platform::Utf8ToUtf16(name)));
        table.view()->slots[5] = 77;
    }
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(ModeOf(path), 0600u);
    const auto bytes = FileBytes(path);
    // The file is removed after its bytes are read and before the assertion that could end the
    // test, so it is not left in /dev/shm.
    unlink(path.c_str());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), kWindowTableBytes);
    // Slot 5 starts at byte 5 * 8 = 40, and 77 fits into one byte, so on a little-endian machine
    // that byte holds the whole value.
    EXPECT_EQ(static_cast<unsigned char>((*bytes)[5 * 8]), 77u) << "slot 5, little-endian";
}

// What another user put into /dev/shm before the user's first notifier started there.
struct Planted {
    const char* name;
    // Prepares the trap for `uid`, the user whose notifiers run; `other` is the other user.
    std::function<bool(unsigned uid, unsigned other, const std::string& table)> plant;
    int directoryUsed; // which name of the series the notifiers agree on
};

void PrintTo(const Planted& c, std::ostream* os) { *os << c.name; }

// mkdir is subject to the umask, so the final chmod sets the exact mode. Handing the directory to
// another user needs root.
bool MakeDir(const std::string& path, unsigned owner, mode_t mode) {
    return mkdir(path.c_str(), 0700) == 0 && chown(path.c_str(), owner, owner) == 0 && chmod(path.c_str(), mode) == 0;
}

// The file has the full size of a table and is zero-filled, so its size gives no reason to refuse
// it.
bool MakeOwnedFile(const std::string& path, unsigned owner, mode_t mode) {
    return qntest::WriteFile(path, std::string(kWindowTableBytes, '\0')) && chown(path.c_str(), owner, owner) == 0 &&
           chmod(path.c_str(), mode) == 0;
}

class ForeignObjects : public Tables, public ::testing::WithParamInterface<Planted> {};

// Without XDG_RUNTIME_DIR, nothing another user makes in /dev/shm beforehand switches the single-instance
// rule off: the second notifier of the user still finds the first one's live window. The notifiers run
// as a user id of their own (the test runs as root), the traps belong to another user.
TEST_P(ForeignObjects, CannotSwitchTheSingleInstanceRuleOff) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    struct stat shm {};
    if (stat("/dev/shm", &shm) != 0 || !S_ISDIR(shm.st_mode)) GTEST_SKIP() << "no /dev/shm";
    // With pid 1234 this gives 3000001234. The sum fits into 32 unsigned bits but not into a
    // signed int, and a fresh id for each run keeps the directories of different runs apart.
    const unsigned uid = 3000000000u + static_cast<unsigned>(getpid());
    constexpr unsigned kOther = 65534;
    const std::string table = "QnTestTable" + std::to_string(getpid());
    const std::string oldPlace = "/dev/shm/" + table + "-" + std::to_string(uid);
    // Runs the removal on every way out of the test, including a failed ASSERT. The lambda refers
    // to locals by reference, so the object has to be declared after them and is destroyed before
    // them. remove_all on a symbolic link removes the link and not what it points to.
    struct CleanUp {
        std::function<void()> run;
        ~CleanUp() { run(); }
    } cleanUp{[&] {
        std::error_code ec;
        std::filesystem::remove(oldPlace, ec);
        for (int n = 0; n < 4; ++n) std::filesystem::remove_all(OwnSharedDirectory(uid, n), ec);
        std::filesystem::remove_all("/dev/shm/QnTestElsewhere" + std::to_string(getpid()), ec);
    }};
    // Leftovers of an earlier run would make mkdir or symlink fail while the trap is being
    // prepared, so the places are cleared once before.
    cleanUp.run();
    ASSERT_TRUE(GetParam().plant(uid, kOther, table));
    struct Seen {
        std::string path;
        struct stat st;
    };
    std::vector<Seen> before;
    // Records what the trap consists of, after it is laid and before a notifier runs. Names that
    // do not exist yet are skipped, since the notifiers may create them. lstat looks at a link
    // itself rather than its target.
    for (const std::string& p : {oldPlace, OwnSharedDirectory(uid, 0), OwnSharedDirectory(uid, 1)}) {
        Seen s{p, {}};
        if (lstat(p.c_str(), &s.st) == 0) before.push_back(s);
    }

    qntest::ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    const std::string id = std::to_string(uid);
    // setpriv changes user, group and supplementary groups and then executes the peer in the same
    // process, so the peer has none of root's access to the planted objects.
    const std::vector<std::string> asUser = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    auto run = [&](const char* what) {
        std::vector<std::string> argv = asUser;
        argv.insert(argv.end(), {TABLE_PEER, what, table});
        return qntest::ChildProcess::Start(argv, {}, home_.home() + "/peer.err");
    };
    auto first = run("claim");
    ASSERT_TRUE(first);
    const auto claimed = first->ReadLine(10s);
    ASSERT_TRUE(claimed) << qntest::ReadFile(home_.home() + "/peer.err").value_or("");
    ASSERT_NE(*claimed, "NOVIEW") << "the first notifier has no table: the rule is off";
    auto second = run("find");
    ASSERT_TRUE(second);
    // The first peer printed "HANDLE SLOT"; the part before the space is compared with the second
    // peer's whole answer. The first must still be running here, which is why it is killed only
    // afterwards.
    EXPECT_EQ(second->ReadLine(10s), claimed->substr(0, claimed->find(' '))) << "the second sees the first";
    second->Wait(10s);
    first->Kill();

    const std::string dir = OwnSharedDirectory(uid, GetParam().directoryUsed);
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat((dir + "/" + table).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const Seen& s : before) {
        SCOPED_TRACE(s.path);
        struct stat now {};
        ASSERT_EQ(lstat(s.path.c_str(), &now), 0);
        EXPECT_EQ(now.st_uid, s.st.st_uid);
        // st_mode also holds the file type, so a trap that was replaced by another kind of object
        // is noticed too.
        EXPECT_EQ(now.st_mode, s.st.st_mode) << "the trap is left as it was";
        EXPECT_EQ(now.st_size, s.st.st_size);
    }
    if (GetParam().directoryUsed != 0) {
        // lstat resolves links in the leading directories, so for the planted link this also looks
        // into its target. If the name is a plain file, the lookup fails as well, which is the
        // expected result.
        EXPECT_NE(lstat((OwnSharedDirectory(uid) + "/" + table).c_str(), &st), 0)
            << "nothing of ours went into the refused directory";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Traps, ForeignObjects,
    ::testing::Values(
        Planted{"TheTableFileWhereItUsedToBe",
                [](unsigned uid, unsigned other, const std::string& table) {
                    return MakeOwnedFile("/dev/shm/" + table + "-" + std::to_string(uid), other, 0666);
                },
                0},
        Planted{"AnotherUsersDirectoryOpenToAll",
                [](unsigned uid, unsigned other, const std::string&) {
                    // Everyone may write here, so a notifier could create its table in it; only
                    // the check of the owner sends it to the next name.
                    return MakeDir(OwnSharedDirectory(uid), other, 0777);
                },
                1},
        Planted{"AnotherUsersPrivateDirectory",
                [](unsigned uid, unsigned other, const std::string&) {
                    // Here the notifier has no access at all and must still move on to the next
                    // name instead of giving up without a table.
                    return MakeDir(OwnSharedDirectory(uid), other, 0700);
                },
                1},
        Planted{"TheUsersDirectoryOpenToOthers",
                [](unsigned uid, unsigned, const std::string&) { return MakeDir(OwnSharedDirectory(uid), uid, 0777); },
                1},
        Planted{"TheUsersDirectoryReadableByItsGroup",
                [](unsigned uid, unsigned, const std::string&) { return MakeDir(OwnSharedDirectory(uid), uid, 0750); },
                1},
        Planted{"AFileInItsPlace",
                [](unsigned uid, unsigned other, const std::string&) {
                    return MakeOwnedFile(OwnSharedDirectory(uid), other, 0644);
                },
                1},
        // A link to a directory that is the user's own and private still is not the directory itself.
        Planted{"ALinkToAPrivateDirectoryOfTheUsers",
                [](unsigned uid, unsigned other, const std::string&) {
                    const std::string target = "/dev/shm/QnTestElsewhere" + std::to_string(getpid());
                    // lchown changes the owner of the link itself; chown would follow it and give
                    // away the target directory, which has to stay the user's own.
                    return MakeDir(target, uid, 0700) && symlink(target.c_str(), OwnSharedDirectory(uid).c_str()) == 0 &&
                           lchown(OwnSharedDirectory(uid).c_str(), other, other) == 0;
                },
                1},
        Planted{"TheFirstTwoNamesTaken",
                [](unsigned uid, unsigned other, const std::string&) {
                    // Two refusals in a row: the notifiers must go past n = 1 and agree on n = 2.
                    return MakeDir(OwnSharedDirectory(uid, 0), other, 0777) &&
                           MakeDir(OwnSharedDirectory(uid, 1), other, 0700);
                },
                2}),
    [](const auto& info) { return std::string(info.param.name); });

// Two instances mapped to one name see each other's stores, while a table of another name stays
// separate. The slots live in the file, so mapping again must not zero them.
TEST_F(Tables, ViewsOfOneNameShareTheirSlotsAndRemappingKeepsThem) {
    CSharedMemory a, b, other;
    ASSERT_TRUE(a.MapTable(kNotifierTableName));
    ASSERT_TRUE(b.MapTable(kNotifierTableName));
    ASSERT_TRUE(other.MapTable(kPlayerTableName));
    a.view()->slots[3] = 0xABCDEF;
    EXPECT_EQ(b.view()->slots[3], 0xABCDEFu);
    EXPECT_EQ(other.view()->slots[3], 0u);
    ASSERT_TRUE(a.MapTable(kNotifierTableName)); // again on the same instance
    EXPECT_EQ(a.view()->slots[3], 0xABCDEFu);
    a.Unmap();
    EXPECT_EQ(a.view(), nullptr);
    EXPECT_EQ(FindLiveWindow(a), 0u);
    ClaimWindowSlot(a, 5);
    // The check goes through b, which is still mapped to the same file and would show a store made
    // by a.
    EXPECT_EQ(b.view()->slots[0], 0u) << "an unmapped instance stores nothing";
    struct stat st {};
    EXPECT_EQ(stat(PathOf(kNotifierTableName).c_str(), &st), 0) << "never unlinked";
}

// Prepared tables in this process: D is a handle of a destroyed window, L of a live one, 0 a free slot.
enum Slot { Free, Dead, Live, Live2 };

// One prepared table: its contents before the scan, what the scan answers and leaves behind, and
// where a following claim lands.
struct ScanCase {
    const char* name;
    std::vector<Slot> slots;      // the rest of the table is free
    Slot found;                   // Free: the scan finds nothing
    std::vector<Slot> afterScan;  // the slots after the scan
    int claimSlot;                // where a claim after the scan goes; -1: nowhere
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class Scan : public Tables, public ::testing::WithParamInterface<ScanCase> {};

// Runs the steps in the order scan, then claim, because a claim takes only slots that are zero and
// relies on the scan to free dead ones. After each step the whole table is compared, so a store in
// an unexpected slot is caught too.
TEST_P(Scan, ClearsDeadSlotsUpToTheFirstLiveOneAndClaimsTheFirstFree) {
    const ScanCase& c = GetParam();
    // A handle that was really issued in this process, so its pid belongs to a running process and
    // only the destroyed window makes it dead.
    const HWND dead = platform::CreateWindowWithProc(&platform::DefWindowProc);
    ASSERT_TRUE(platform::DestroyWindow(dead));
    const HWND live = platform::CreateWindowWithProc(&platform::DefWindowProc);
    const HWND live2 = platform::CreateWindowWithProc(&platform::DefWindowProc);
    const HWND mine = platform::CreateWindowWithProc(&platform::DefWindowProc);
    // Free turns into 0, which stands both for an empty slot and for the scan's answer that
    // nothing is alive, so one mapping serves slots and results.
    auto value = [&](Slot s) -> std::uint64_t {
        switch (s) {
        case Dead: return dead;
        case Live: return live;
        case Live2: return live2;
        default: return 0;
        }
    };
    CSharedMemory table;
    ASSERT_TRUE(table.MapTable(kNotifierTableName));
    for (std::size_t i = 0; i < c.slots.size(); ++i) table.view()->slots[i] = value(c.slots[i]);

    EXPECT_EQ(FindLiveWindow(table), value(c.found));
    for (std::size_t i = 0; i < c.afterScan.size(); ++i)
        EXPECT_EQ(table.view()->slots[i], value(c.afterScan[i])) << "slot " << i;
    for (std::size_t i = c.afterScan.size(); i < kWindowTableSlots; ++i)
        ASSERT_EQ(table.view()->slots[i], 0u) << "slot " << i;

    // The claim goes into the table as the scan left it. With Dead, Dead, Live, Dead, Dead the
    // scan frees slots 0 and 1 and stops at 2, so the claim takes slot 0 while 3 and 4 keep their
    // dead handles.
    ClaimWindowSlot(table, mine);
    std::vector<std::uint64_t> expected(kWindowTableSlots, 0);
    for (std::size_t i = 0; i < c.afterScan.size(); ++i) expected[i] = value(c.afterScan[i]);
    if (c.claimSlot >= 0) expected[c.claimSlot] = mine;
    EXPECT_EQ(std::vector<std::uint64_t>(table.view()->slots, table.view()->slots + kWindowTableSlots), expected);

    platform::DestroyWindow(live);
    platform::DestroyWindow(live2);
    platform::DestroyWindow(mine);
}

// In LiveFirst the live window in slot 0 ends the scan at once, so the dead handle in slot 1 is
// not cleared and still counts as taken; with slot 2 in use as well, the claim goes to slot 3.
INSTANTIATE_TEST_SUITE_P(
    Tables, Scan,
    ::testing::Values(
        ScanCase{"Empty", {}, Free, {}, 0},
        ScanCase{"DeadDeadLiveThenUnexamined", {Dead, Dead, Live, Dead, Dead}, Live, {Free, Free, Live, Dead, Dead}, 0},
        ScanCase{"AllDead", {Dead, Dead, Dead}, Free, {Free, Free, Free}, 0},
        ScanCase{"LiveFirst", {Live, Dead, Live2}, Live, {Live, Dead, Live2}, 3},
        ScanCase{"FreeHoleBeforeLive", {Free, Dead, Live2}, Live2, {Free, Free, Live2}, 0},
        ScanCase{"ClaimFillsFirstHole", {Live, Free, Live2}, Live, {Live, Free, Live2}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A claim does not check whether the handles in the table are alive: any value other than zero
// keeps its slot. With no zero left, the new window gets no slot and nothing is overwritten.
TEST_F(Tables, ClaimIntoAFullTableStoresNothing) {
    CSharedMemory table;
    ASSERT_TRUE(table.MapTable(kNotifierTableName));
    const HWND mine = platform::CreateWindowWithProc(&platform::DefWindowProc);
    for (std::size_t i = 0; i < kWindowTableSlots; ++i) table.view()->slots[i] = 0x100 + i; // dead or foreign
    ClaimWindowSlot(table, mine);
    for (std::size_t i = 0; i < kWindowTableSlots; ++i) ASSERT_EQ(table.view()->slots[i], 0x100 + i) << i;
    // The reserved bytes must stay zero as well, so a claim that wrote outside the slots would
    // show here.
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(table.view()->reserved[i], 0u) << "reserved byte " << i;
    platform::DestroyWindow(mine);
}

} // namespace
