// The window calls that a player module finds in the executable that loads it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/window_system.h"
#include "player/notifier_window_api.h"

namespace {

// Resolves five window calls by name at run time and takes one window through them from creation
// to destruction. Lookup fills this table, ModuleProc answers the messages, and calls into
// platform are mixed in to show that both sides act on the same windows. The table has no call for
// taking messages, so the test pumps with platform::PumpMessages. The field types follow the
// declared functions, but dlsym matches the name alone.
struct Exports {
    decltype(&QnCreateWindow) create;
    decltype(&QnDestroyWindow) destroy;
    decltype(&QnPostMessage) post;
    decltype(&QnSendMessage) send;
    decltype(&QnIsWindow) isWindow;
};

// Looked up by name among the executable's dynamic symbols, as a loaded module resolves them.
Exports Lookup() {
    Exports e{};
    // A name that is not exported gives null, which the test rules out before calling through the
    // table.
    e.create = reinterpret_cast<decltype(&QnCreateWindow)>(dlsym(RTLD_DEFAULT, "QnCreateWindow"));
    e.destroy = reinterpret_cast<decltype(&QnDestroyWindow)>(dlsym(RTLD_DEFAULT, "QnDestroyWindow"));
    e.post = reinterpret_cast<decltype(&QnPostMessage)>(dlsym(RTLD_DEFAULT, "QnPostMessage"));
    e.send = reinterpret_cast<decltype(&QnSendMessage)>(dlsym(RTLD_DEFAULT, "QnSendMessage"));
    e.isWindow = reinterpret_cast<decltype(&QnIsWindow)>(dlsym(RTLD_DEFAULT, "QnIsWindow"));
    return e;
}

constexpr std::uint32_t kMsg = 0x0400 + 50;
int g_posted = 0;

std::intptr_t ModuleProc(std::uintptr_t, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    if (message == kMsg) {
        ++g_posted;
        return static_cast<std::intptr_t>(wParam) + lParam;
    }
    return 0;
}

TEST(ModuleExports, AreExportedAndDriveTheWindowSystem) {
    const Exports qn = Lookup();
    ASSERT_TRUE(qn.create && qn.destroy && qn.post && qn.send && qn.isWindow) << dlerror();

    EXPECT_EQ(qn.create(nullptr), 0u);
    const std::uintptr_t w = qn.create(&ModuleProc);
    ASSERT_NE(w, 0u);
    EXPECT_EQ(qn.isWindow(w), 1);
    EXPECT_TRUE(platform::IsWindow(w));

    EXPECT_EQ(qn.send(w, kMsg, 40, 2), 42);
    std::atomic<std::intptr_t> fromOther{0};
    // The answer is 1 + 1 = 2; it must not be 0, which the loop below reads as "not back yet".
    std::thread sender([&] { fromOther = qn.send(w, kMsg, 1, 1); });
    // The sender waits until this thread takes messages.
    for (int i = 0; i < 10000 && fromOther.load() == 0; ++i) {
        platform::PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sender.join();
    EXPECT_EQ(fromOther.load(), 2);

    // The two sends above went through the same counter, so it starts again for the post.
    g_posted = 0;
    EXPECT_EQ(qn.post(w, kMsg, 0, 0), 1);
    EXPECT_EQ(g_posted, 0);
    EXPECT_TRUE(platform::PumpMessages());
    EXPECT_EQ(g_posted, 1);

    EXPECT_EQ(qn.destroy(w), 1);
    EXPECT_EQ(qn.isWindow(w), 0);
    EXPECT_EQ(qn.destroy(w), 0);
    EXPECT_EQ(qn.post(w, kMsg, 0, 0), 0);
    EXPECT_EQ(qn.send(w, kMsg, 1, 1), 0);
    EXPECT_EQ(qn.isWindow(0), 0);
}

} // namespace
