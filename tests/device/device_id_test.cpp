// The device identifier against the real settings store and this machine's real adapters and volume:
// first run, later runs and processes, stored values from elsewhere or of the wrong shape, racing threads.
#include <gtest/gtest.h>

#include <json/json.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "device/device_id.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using qntest::Utf16Le;

std::u16string U16(const std::string& s) { return Utf8ToUtf16(s); }
std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

struct Stored {
    std::uint32_t type;
    Bytes data;
    bool operator==(const Stored& o) const { return type == o.type && data == o.data; }
};

// The settings key as another program (or a later run) sees it.
class SettingsKey {
public:
    SettingsKey() { EXPECT_EQ(RegCreateKeyEx(kSettingsKey, &key_), ERROR_SUCCESS); }
    ~SettingsKey() {
        if (key_) RegCloseKey(key_);
    }
    void Set(const std::u16string& name, std::uint32_t type, const Bytes& data) {
        EXPECT_EQ(RegSetValueEx(key_, name, type, data.data(), static_cast<std::uint32_t>(data.size())), ERROR_SUCCESS);
    }
    void SetText(const std::u16string& name, const std::u16string& text) { Set(name, REG_SZ, Utf16Le(text)); }
    std::optional<Stored> Get(const std::u16string& name) {
        std::uint32_t type = 0, size = 0;
        if (RegQueryValueEx(key_, name, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
        Bytes data(size);
        if (RegQueryValueEx(key_, name, &type, data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
        data.resize(size);
        return Stored{type, data};
    }

private:
    HKEY key_ = nullptr;
};

const std::regex kOwnId("v1_([0-9A-F]{32})_x64");

// The GUID text of an identifier of our own form; empty when it is not of that form.
std::u16string GuidOf(const std::u16string& id) {
    std::smatch m;
    const std::string s = U8(id);
    if (!std::regex_match(s, m, kOwnId)) return {};
    return U16(m[1]);
}

class DeviceIdTest : public ::testing::Test {
protected:
    void SetUp() override {
        player_ = nullptr;
        ResetDeviceIdCacheForTests();
    }
    void TearDown() override {
        player_ = nullptr;
        ResetDeviceIdCacheForTests();
    }
    std::string StoreDir() const { return home_.configHome() + "/QuorNotify64"; }
    std::string StorePath() const { return StoreDir() + "/registry"; }
    // The binding of a GUID text on this machine.
    std::u16string Binding(const std::u16string& guid) const { return ComputeMachineBinding(guid, adapters_, serial_); }
    // Both values hold the given GUID text and its binding for this machine, as the notifier writes them.
    void ExpectStoredPair(const std::u16string& guid) {
        SettingsKey key;
        EXPECT_EQ(key.Get(kGuidValueName), (Stored{REG_SZ, Utf16Le(guid)})) << U8(guid);
        EXPECT_EQ(key.Get(kGuidHashValueName), (Stored{REG_SZ, Utf16Le(Binding(guid))}));
    }

    qntest::IsolatedHome home_;
    IPlayerFunctions* player_ = nullptr; // the player the identifier is asked of, when a test has one
    const std::vector<AdapterAddress> adapters_ = GetAdaptersInfo();
    const std::uint32_t serial_ = GetSystemVolumeSerial();
};

TEST_F(DeviceIdTest, FirstRunStoresANewGuidWithItsBinding) {
    struct stat st {};
    ASSERT_NE(stat(StorePath().c_str(), &st), 0) << "a fresh user has no settings";
    const std::u16string id = GetDeviceId(player_, false);
    const std::u16string guid = GuidOf(id);
    ASSERT_FALSE(guid.empty()) << U8(id);
    ExpectStoredPair(guid);

    // Later calls of this process use the cache: a pair written meanwhile by someone else is not seen...
    const std::u16string other = u"0123456789ABCDEF0123456789ABCDEF";
    {
        SettingsKey key;
        key.SetText(kGuidValueName, other);
        key.SetText(kGuidHashValueName, Binding(other));
    }
    EXPECT_EQ(GetDeviceId(player_, false), id);
    // ...until a new process (here: the cache forgotten) reads the registry again.
    ResetDeviceIdCacheForTests();
    EXPECT_EQ(GetDeviceId(player_, false), u"v1_" + other + u"_x64");
}

TEST_F(DeviceIdTest, PlatformVariantDiffersOnlyByTheSuffix) {
    const std::u16string plain = GetDeviceId(player_, false);
    const std::u16string withPlatform = GetDeviceId(player_, true);
    EXPECT_EQ(withPlatform, plain + u"@windows");
    EXPECT_EQ(GetDeviceId(player_, false), plain);
    ResetDeviceIdCacheForTests();
    EXPECT_EQ(GetDeviceId(player_, true), withPlatform) << "the stored GUID is found again";
}

TEST_F(DeviceIdTest, ASecondProcessGetsTheSameIdAndRewritesNothing) {
    const std::u16string id = GetDeviceId(player_, false);
    ASSERT_FALSE(GuidOf(id).empty());
    const auto before = qntest::ReadFile(StorePath());
    ASSERT_TRUE(before);
    auto probe = qntest::ChildProcess::Start({DEVICE_PROBE});
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->ReadLine(), std::optional<std::string>(U8(id)));
    EXPECT_EQ(probe->ReadLine(), std::optional<std::string>(U8(id + u"@windows")));
    EXPECT_EQ(probe->ReadLine(), std::optional<std::string>("end"));
    EXPECT_EQ(probe->Wait(10s), std::optional<int>(0));
    EXPECT_EQ(qntest::ReadFile(StorePath()), before);
}

// Stored values that count: the text is used exactly as stored when its binding matches.
TEST_F(DeviceIdTest, AStoredGuidWithAMatchingBindingIsKeptAsStored) {
    struct Case {
        const char* what;
        std::u16string guid;
        std::uint32_t guidType;
        Bytes guidData; // empty: the text with its terminator
        std::u16string expectedText;
    };
    const std::u16string upper = u"00112233445566778899AABBCCDDEEFF";
    const std::u16string lower = u"00112233445566778899aabbccddeeff";
    const std::u16string longer = u"00112233445566778899AABBCCDDEEFF-extra";
    const Case cases[] = {
        {"upper case", upper, REG_SZ, {}, upper},
        {"lower case", lower, REG_SZ, {}, lower},
        {"extra characters", longer, REG_SZ, {}, longer},
        {"expandable string type", upper, REG_EXPAND_SZ, {}, upper},
        {"text ends at the first NUL", upper, REG_SZ, [&] {
             Bytes b = Utf16Le(upper);
             const Bytes tail = Utf16Le(u"junk");
             b.insert(b.end(), tail.begin(), tail.end());
             return b;
         }(), upper},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qntest::IsolatedHome home;
        ResetDeviceIdCacheForTests();
        {
            SettingsKey key;
            key.Set(kGuidValueName, c.guidType, c.guidData.empty() ? Utf16Le(c.guid) : c.guidData);
            key.SetText(kGuidHashValueName, Binding(c.guid));
        }
        const auto before = qntest::ReadFile(home.configHome() + "/QuorNotify64/registry");
        EXPECT_EQ(GetDeviceId(player_, false), u"v1_" + c.expectedText + u"_x64");
        EXPECT_EQ(GetDeviceId(player_, true), u"v1_" + c.expectedText + u"_x64@windows");
        EXPECT_EQ(qntest::ReadFile(home.configHome() + "/QuorNotify64/registry"), before) << "nothing rewritten";
    }
}

// Stored values that do not count: a new GUID is made and both values are replaced.
TEST_F(DeviceIdTest, AnUnusableStoredPairIsReplacedByANewGuid) {
    const std::u16string guid = u"0123456789ABCDEF0123456789ABCDEF";
    const std::u16string binding = Binding(guid);
    std::u16string lowerBinding = binding;
    for (auto& c : lowerBinding)
        if (c >= u'A' && c <= u'F') c = static_cast<char16_t>(c - u'A' + u'a');
    auto extraAdapters = adapters_;
    extraAdapters.push_back(AdapterAddress{6, {0x02, 0x12, 0x34, 0x56, 0x78, 0x9A}});

    struct Value {
        bool present;
        std::uint32_t type;
        Bytes data;
    };
    auto text = [](const std::u16string& t) { return Value{true, REG_SZ, Utf16Le(t)}; };
    const Value absent{false, REG_NONE, {}};
    struct Case {
        const char* what;
        Value guidValue;
        Value bindingValue;
    };
    const Case cases[] = {
        {"binding for other adapters", text(guid), text(ComputeMachineBinding(guid, extraAdapters, serial_))},
        {"binding for another system volume", text(guid), text(ComputeMachineBinding(guid, adapters_, serial_ ^ 1))},
        {"binding in lower case", text(guid), text(lowerBinding)},
        {"binding absent", text(guid), absent},
        {"GUID absent", absent, text(binding)},
        {"GUID empty, binding of the empty text", text(u""), text(Binding(u""))},
        {"GUID of binary type", Value{true, REG_BINARY, Utf16Le(guid)}, text(binding)},
        {"GUID as a number", Value{true, REG_DWORD, Bytes{1, 0, 0, 0}}, text(binding)},
        {"GUID of odd length", Value{true, REG_SZ, [&] {
             Bytes b = Utf16Le(guid);
             b.push_back(0);
             return b;
         }()}, text(binding)},
        {"GUID not terminated", Value{true, REG_SZ, Utf16Le(guid, false)}, text(binding)},
        {"GUID of one byte", Value{true, REG_SZ, Bytes{0}}, text(binding)},
        {"GUID of no bytes", Value{true, REG_SZ, Bytes{}}, text(binding)},
        {"binding not terminated", text(guid), Value{true, REG_SZ, Utf16Le(binding, false)}},
        {"binding of binary type", text(guid), Value{true, REG_BINARY, Utf16Le(binding)}},
    };
    ASSERT_NE(lowerBinding, binding);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qntest::IsolatedHome home;
        ResetDeviceIdCacheForTests();
        {
            SettingsKey key;
            if (c.guidValue.present) key.Set(kGuidValueName, c.guidValue.type, c.guidValue.data);
            if (c.bindingValue.present) key.Set(kGuidHashValueName, c.bindingValue.type, c.bindingValue.data);
        }
        const std::u16string id = GetDeviceId(player_, false);
        const std::u16string fresh = GuidOf(id);
        ASSERT_FALSE(fresh.empty()) << U8(id);
        EXPECT_NE(fresh, guid);
        ExpectStoredPair(fresh);
        // From now on the new pair is the one that holds.
        ResetDeviceIdCacheForTests();
        EXPECT_EQ(GetDeviceId(player_, false), id);
    }
}

// Without a settings store the process still keeps one identifier; the next process makes another.
TEST_F(DeviceIdTest, WithoutASettingsStoreEachProcessHasItsOwnId) {
    ASSERT_TRUE(qntest::WriteFile(home_.home() + "/plainfile", "x"));
    qntest::ScopedEnv config("XDG_CONFIG_HOME", home_.home() + "/plainfile/config");
    HKEY key = nullptr;
    ASSERT_NE(RegCreateKeyEx(kSettingsKey, &key), ERROR_SUCCESS);
    const std::u16string id = GetDeviceId(player_, false);
    EXPECT_FALSE(GuidOf(id).empty()) << U8(id);
    EXPECT_EQ(GetDeviceId(player_, false), id);
    ResetDeviceIdCacheForTests();
    const std::u16string next = GetDeviceId(player_, false);
    EXPECT_FALSE(GuidOf(next).empty());
    EXPECT_NE(next, id);
}

// With no random source no GUID can be made: the bare prefix and suffixes, an empty stored GUID and the
// binding of the all-zero GUID.
TEST_F(DeviceIdTest, WithoutRandomnessTheIdIsTheBareForm) {
    auto probe = qntest::ChildProcess::Start({DEVICE_PROBE, "no-random"});
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->ReadLine(), std::optional<std::string>("v1__x64"));
    EXPECT_EQ(probe->ReadLine(), std::optional<std::string>("v1__x64@windows"));
    EXPECT_EQ(probe->ReadLine(), std::optional<std::string>("end"));
    EXPECT_EQ(probe->Wait(10s), std::optional<int>(0));
    SettingsKey key;
    EXPECT_EQ(key.Get(kGuidValueName), (Stored{REG_SZ, Bytes{0, 0}}));
    EXPECT_EQ(key.Get(kGuidHashValueName),
              (Stored{REG_SZ, Utf16Le(ComputeMachineBinding(u"00000000000000000000000000000000", adapters_, serial_))}));
    // A later process with randomness replaces the empty GUID.
    const std::u16string id = GetDeviceId(player_, false);
    ASSERT_FALSE(GuidOf(id).empty());
    ExpectStoredPair(GuidOf(id));
}

// Counts the files renamed into place as the settings file: one per write of the store.
class WriteCounter {
public:
    explicit WriteCounter(const std::string& dir) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
    }
    ~WriteCounter() {
        if (fd_ >= 0) close(fd_);
    }
    int Count() {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
                if (e->len && std::string(e->name) == "registry") ++count_;
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return count_;
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    int count_ = 0;
};

// Two threads asking at once for the first time: one of them settles the identifier, both get it, and
// the store is written as often as by a single caller.
TEST_F(DeviceIdTest, ThreadsRacingTheFirstCallShareOneNewGuid) {
    int singleWrites = 0;
    {
        qntest::IsolatedHome home;
        ResetDeviceIdCacheForTests();
        ASSERT_EQ(mkdir((home.configHome() + "/QuorNotify64").c_str(), 0700), 0);
        WriteCounter counter(home.configHome() + "/QuorNotify64");
        ASSERT_TRUE(counter.ok());
        GetDeviceId(player_, false);
        singleWrites = counter.Count();
        ASSERT_GT(singleWrites, 0);
    }
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        qntest::IsolatedHome home;
        ResetDeviceIdCacheForTests();
        ASSERT_EQ(mkdir((home.configHome() + "/QuorNotify64").c_str(), 0700), 0);
        WriteCounter counter(home.configHome() + "/QuorNotify64");
        std::mutex m;
        std::condition_variable cv;
        int ready = 0;
        bool go = false;
        std::u16string ids[2];
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                {
                    std::unique_lock<std::mutex> lock(m);
                    ++ready;
                    cv.notify_all();
                    cv.wait(lock, [&] { return go; });
                }
                ids[t] = GetDeviceId(player_, t == 1);
            });
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return ready == 2; });
            go = true;
            cv.notify_all();
        }
        for (auto& t : threads) t.join();
        ASSERT_FALSE(GuidOf(ids[0]).empty());
        EXPECT_EQ(ids[1], ids[0] + u"@windows");
        ExpectStoredPair(GuidOf(ids[0]));
        EXPECT_EQ(counter.Count(), singleWrites);
    }
}

// ---- the player's identifier ----------------------------------------------------------------------------

// The development player module, loaded as the notifier loads the real one, answering from a config file.
class PlayerDeviceIdTest : public DeviceIdTest {
protected:
    // Loads the module with the given config; the module is never unloaded, each call makes a new interface.
    void StartPlayer(const std::string& config) {
        ASSERT_TRUE(qntest::WriteFile(dir_ / "player.json", config));
        qntest::ScopedEnv configEnv("QN_DEVPLAYER_CONFIG", dir_ / "player.json");
        qntest::ScopedEnv logEnv("QN_DEVPLAYER_LOG", dir_ / "calls.jsonl");
        HMODULE module = LoadLibrary(qntest::DevPlayerDir() + "/QuorPlayer64.dll");
        ASSERT_NE(module, nullptr);
        auto get = reinterpret_cast<GetPlayerFunctionsFn>(GetProcAddress(module, "GetPlayerFunctions"));
        ASSERT_NE(get, nullptr);
        get(PLAYER_INTERFACE_CODE, &player_);
        ASSERT_NE(player_, nullptr);
    }
    void TearDown() override {
        if (player_) player_->Release();
        DeviceIdTest::TearDown();
    }
    // The kinds and extra texts of the GetText calls the player received, in order.
    std::vector<std::pair<int, std::string>> TextCalls() {
        std::vector<std::pair<int, std::string>> calls;
        for (const auto& line : qntest::ReadLines(dir_ / "calls.jsonl")) {
            Json::Value v;
            Json::Reader reader;
            if (!reader.parse(line, v) || v["call"].asString() != "GetText") continue;
            calls.emplace_back(v["kind"].asInt(), v["extra"].isString() ? v["extra"].asString() : "<null>");
        }
        return calls;
    }
    bool StoreExists() const {
        struct stat st {};
        return stat(StoreDir().c_str(), &st) == 0;
    }

    qntest::TempDir dir_;
};

TEST_F(PlayerDeviceIdTest, ThePlayersAnswerIsTheIdUnchangedAndTheRegistryIsNotTouched) {
    StartPlayer(R"({"deviceId10": "player-device-7", "deviceId11": "플레이어 기기@elsewhere"})");
    EXPECT_EQ(GetDeviceId(player_, false), u"player-device-7");
    EXPECT_EQ(GetDeviceId(player_, true), u"플레이어 기기@elsewhere");
    EXPECT_EQ(GetDeviceId(player_, false), u"player-device-7");
    // Asked on every call, kind 10 for the plain form and 11 for the platform form, with an empty text.
    EXPECT_EQ(TextCalls(), (std::vector<std::pair<int, std::string>>{{10, ""}, {11, ""}, {10, ""}}));
    EXPECT_FALSE(StoreExists());
}

TEST_F(PlayerDeviceIdTest, WithoutAnAnswerFromThePlayerTheOwnIdIsUsed) {
    struct Case {
        const char* what;
        std::string config;
    };
    const Case cases[] = {
        {"empty answers", R"({"deviceId10": "", "deviceId11": ""})"},
        {"null answers", R"({"deviceId10": "x", "deviceId11": "y", "nullKinds": [10, 11]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qntest::IsolatedHome home;
        ResetDeviceIdCacheForTests();
        StartPlayer(c.config);
        const std::u16string id = GetDeviceId(player_, false);
        ASSERT_FALSE(GuidOf(id).empty()) << U8(id);
        EXPECT_EQ(GetDeviceId(player_, true), id + u"@windows");
        ExpectStoredPair(GuidOf(id));
        player_->Release();
        player_ = nullptr;
    }
}

// Once the player has an answer it wins, also over an identifier this process has already settled.
TEST_F(PlayerDeviceIdTest, ThePlayerIsAskedBeforeTheCache) {
    const std::u16string own = GetDeviceId(player_, false);
    ASSERT_FALSE(GuidOf(own).empty());
    StartPlayer(R"({"deviceId10": "from-player"})");
    EXPECT_EQ(GetDeviceId(player_, false), u"from-player");
    EXPECT_EQ(GetDeviceId(player_, true), own + u"@windows") << "kind 11 answers nothing here";
}

} // namespace
