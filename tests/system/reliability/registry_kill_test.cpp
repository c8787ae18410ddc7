// The settings file under writers killed with SIGKILL at random points of their writes: after every kill
// the file is byte for byte the file of the last version the writer reported, or of the one it was
// writing, never damaged, cut or empty; and the next writer carries on from it.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <dirent.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "platform/registry.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using namespace platform;

namespace {

std::string StoreDir(const qntest::IsolatedHome& home) { return home.configHome() + "/QuorNotify64"; }
std::string StorePath(const qntest::IsolatedHome& home) { return StoreDir(home) + "/registry"; }

std::vector<std::uint8_t> Version(std::uint32_t v, std::size_t bytes) {
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(v >> (8 * (i % 4)));
    return data;
}

bool Set(const std::u16string& name, std::uint32_t type, const std::vector<std::uint8_t>& data) {
    HKEY key = nullptr;
    if (RegCreateKeyEx(u"Software\\HANVEL", &key) != ERROR_SUCCESS) return false;
    const bool ok = RegSetValueEx(key, name, type, data.data(), static_cast<std::uint32_t>(data.size())) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

std::optional<std::vector<std::uint8_t>> Get(const std::u16string& name) {
    HKEY key = nullptr;
    if (RegCreateKeyEx(u"Software\\HANVEL", &key) != ERROR_SUCCESS) return std::nullopt;
    std::uint32_t type = 0, size = 0;
    std::optional<std::vector<std::uint8_t>> out;
    if (RegQueryValueEx(key, name, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::vector<std::uint8_t> data(size);
        if (RegQueryValueEx(key, name, &type, data.data(), &size) == ERROR_SUCCESS) out = data;
    }
    RegCloseKey(key);
    return out;
}

std::vector<std::string> DamagedFiles(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind("registry.damaged-", 0) == 0) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

const std::vector<std::uint8_t> kSentinel = {77, 0, 0, 0};

// The whole file as it is with the sentinel and version v of "seq" (v 0: no "seq" yet), made by the
// same code in a home of its own.
std::string ReferenceFile(std::uint32_t v, std::size_t bytes) {
    static std::map<std::pair<std::uint32_t, std::size_t>, std::string> cache;
    auto& slot = cache[{v, bytes}];
    if (!slot.empty()) return slot;
    qntest::IsolatedHome scratch;
    Set(u"sentinel", REG_DWORD, kSentinel);
    if (v != 0) Set(u"seq", REG_BINARY, Version(v, bytes));
    slot = qntest::ReadFile(StorePath(scratch)).value_or("");
    return slot;
}

// The last version a killed writer reported; its stdout is read to the end.
std::optional<std::uint32_t> LastReported(qntest::ChildProcess& writer) {
    std::optional<std::uint32_t> last;
    while (auto line = writer.ReadLine(2s)) {
        if (line->rfind("wrote ", 0) == 0) last = static_cast<std::uint32_t>(std::stoul(line->substr(6)));
    }
    return last;
}

struct KillCase {
    std::size_t bytes;
    int kills;
    int maxDelayUs; // kills fall uniformly in [0, maxDelayUs] after the writer has its key open
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.kills << " kills of " << c.bytes << "-byte writes"; }

class KilledWriters : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledWriters, LeaveTheOldFileOrTheNewOneNeverAnotherOne) {
    const KillCase c = GetParam();
    qntest::IsolatedHome home;
    std::mt19937 rng(static_cast<unsigned>(c.bytes) * 7919u + 1);
    std::uniform_int_distribution<int> delay(0, c.maxDelayUs);
    ASSERT_TRUE(Set(u"sentinel", REG_DWORD, kSentinel));
    std::uint32_t onDisk = 0; // the version the file holds
    int keptOld = 0, tookNew = 0, noWriteDone = 0;
    for (int round = 0; round < c.kills; ++round) {
        SCOPED_TRACE(round);
        auto writer = qntest::ChildProcess::Start(
            {REGISTRY_WRITER, "seq", std::to_string(c.bytes), std::to_string(onDisk + 1), "1000000"});
        ASSERT_TRUE(writer);
        ASSERT_EQ(writer->ReadLine(10s), std::optional<std::string>("ready"));
        std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
        writer->Kill();
        const std::optional<std::uint32_t> reported = LastReported(*writer);
        const std::uint32_t acked = reported.value_or(onDisk); // surely on disk
        const std::uint32_t writing = acked + 1;               // perhaps on disk

        const std::optional<std::string> file = qntest::ReadFile(StorePath(home));
        ASSERT_TRUE(file) << "the file is gone";
        ASSERT_FALSE(file->empty()) << "the file is empty";
        if (*file == ReferenceFile(acked, c.bytes)) {
            onDisk = acked;
            ++keptOld;
        } else if (*file == ReferenceFile(writing, c.bytes)) {
            onDisk = writing;
            ++tookNew;
        } else {
            FAIL() << "the file (" << file->size() << " bytes) is neither version " << acked << " nor " << writing;
        }
        if (!reported) ++noWriteDone;
        // What the program reads agrees, and nothing was found damaged.
        EXPECT_EQ(Get(u"sentinel"), std::optional<std::vector<std::uint8_t>>(kSentinel));
        if (onDisk != 0) {
            ASSERT_EQ(Get(u"seq"), std::optional<std::vector<std::uint8_t>>(Version(onDisk, c.bytes)));
        }
        ASSERT_TRUE(DamagedFiles(StoreDir(home)).empty());
    }
    std::printf("figure: %d writers of %zu bytes killed: %d left the last reported version, %d the one not yet "
                "reported; %d were killed before their first write was reported; last version %u\n",
                c.kills, c.bytes, keptOld, tookNew, noWriteDone, onDisk);
    // The kills fell at different points: some before a write was done, some after.
    EXPECT_GT(keptOld, 0);
    EXPECT_GT(onDisk, 1u);
    // A writer after all that still writes, and keeps what was there.
    ASSERT_TRUE(Set(u"after", REG_DWORD, {1, 0, 0, 0}));
    EXPECT_EQ(Get(u"seq"), std::optional<std::vector<std::uint8_t>>(Version(onDisk, c.bytes)));
    EXPECT_EQ(Get(u"sentinel"), std::optional<std::vector<std::uint8_t>>(kSentinel));
}

INSTANTIATE_TEST_SUITE_P(Sizes, KilledWriters,
                         ::testing::Values(KillCase{4, 80, 15000}, KillCase{64 * 1024, 80, 40000},
                                           KillCase{1024 * 1024, 40, 300000}),
                         [](const auto& info) { return std::to_string(info.param.bytes) + "Bytes"; });

// Two writers of two values at once, one of them killed at random each round: each value is what its
// writer last reported or the version after it, and neither writer's change is lost to the other's.
TEST(KilledWriters, ConcurrentWritersKeepEachOthersValues) {
    qntest::IsolatedHome home;
    std::mt19937 rng(3);
    std::uint32_t a = 0, b = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        auto wa = qntest::ChildProcess::Start({REGISTRY_WRITER, "a", "20000", std::to_string(a + 1), "1000000"});
        auto wb = qntest::ChildProcess::Start({REGISTRY_WRITER, "b", "20000", std::to_string(b + 1), "1000000"});
        ASSERT_TRUE(wa && wb);
        ASSERT_EQ(wa->ReadLine(10s), std::optional<std::string>("ready"));
        ASSERT_EQ(wb->ReadLine(10s), std::optional<std::string>("ready"));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
        qntest::ChildProcess& first = rng() % 2 ? *wa : *wb;
        first.Kill();
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
        wa->Kill();
        wb->Kill();
        for (auto [writer, name, version] : {std::tuple{&*wa, u"a", &a}, std::tuple{&*wb, u"b", &b}}) {
            const std::uint32_t acked = LastReported(*writer).value_or(*version);
            const auto stored = Get(name);
            if (acked == 0 && !stored) continue;
            ASSERT_TRUE(stored) << "a value that was written is gone";
            if (*stored == Version(acked, 20000)) {
                *version = acked;
            } else if (*stored == Version(acked + 1, 20000)) {
                *version = acked + 1;
            } else {
                FAIL() << "value is neither version " << acked << " nor the next";
            }
        }
        ASSERT_TRUE(DamagedFiles(StoreDir(home)).empty());
    }
    EXPECT_GT(a, 1u);
    EXPECT_GT(b, 1u);
}

} // namespace
