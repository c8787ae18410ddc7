// Message queues: posting and sending across threads, WM_QUIT, window destruction, classes and registered
// message numbers.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "window_test_util.h"

using namespace platform;
using namespace std::chrono_literals;
using wintest::TestWindow;
using wintest::Watchdog;

namespace {

// Drives one thread's message queue from inside and outside that thread. Posts are queued until
// GetMessage, PeekMessage or PumpMessages takes them, while sends run the window's procedure on
// its owner thread and bring back its result. Many tests give a TestWindow a lambda that records
// its calls, pump the queue on the test thread and compare the record afterwards. Flags polled
// while another thread runs are atomic; plain results of another thread are read after its join.
// Tests that block in GetMessage or in a send from another thread open with a Watchdog.
constexpr UINT kMsg = WM_USER + 7;

TEST(Messages, PostsFromManyThreadsArriveOnceEachInPerThreadOrder) {
    Watchdog watchdog;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    // One list per posting thread, indexed by wParam: order is checked within a thread, while the
    // threads may interleave in any way.
    std::vector<std::vector<LPARAM>> received(kThreads);
    std::thread::id dispatchedOn;
    TestWindow window([&](HWND, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
        // The bound keeps an unexpected wParam from indexing past the four lists.
        if (msg == kMsg && w < kThreads) received[w].push_back(l);
        dispatchedOn = std::this_thread::get_id();
        return 0;
    });
    std::vector<std::thread> posters;
    std::atomic<int> failedPosts{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread runs.
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                if (!PostMessage(window.hwnd(), kMsg, static_cast<WPARAM>(t), i)) ++failedPosts;
        });
    }
    // Needs no lock: the lists are filled by the procedure, which DispatchMessage runs on this
    // same thread.
    auto total = [&] {
        std::size_t n = 0;
        for (auto& r : received) n += r.size();
        return n;
    };
    MSG msg;
    // The posters are still running here, so the queue is filled and emptied at the same time. The
    // loop ends after 4 * 500 = 2000 recorded messages; a lost one would leave GetMessage waiting.
    while (total() < static_cast<std::size_t>(kThreads * kPerThread)) {
        ASSERT_EQ(GetMessage(msg), 1);
        DispatchMessage(msg);
    }
    for (auto& p : posters) p.join();
    EXPECT_EQ(failedPosts.load(), 0);
    EXPECT_EQ(dispatchedOn, std::this_thread::get_id());
    for (int t = 0; t < kThreads; ++t) {
        std::vector<LPARAM> expected(kPerThread);
        for (int i = 0; i < kPerThread; ++i) expected[i] = i;
        // Comparing with 0..499 catches a lost, repeated or reordered message at once.
        EXPECT_EQ(received[t], expected) << "thread " << t;
    }
    // A surplus message, such as a duplicate of the last one, would still be queued here.
    EXPECT_FALSE(PeekMessage(msg));
}

TEST(Messages, GetMessageWakesForAPostFromAnotherThread) {
    Watchdog watchdog;
    TestWindow window;
    std::thread poster([&] {
        // Gives the test thread time to be waiting inside GetMessage, so that the post has to wake
        // it. Should the post come first, the expectations still hold.
        std::this_thread::sleep_for(30ms);
        PostMessage(window.hwnd(), kMsg, 11, 22);
    });
    MSG msg;
    ASSERT_EQ(GetMessage(msg), 1);
    poster.join();
    EXPECT_EQ(msg.hwnd, window.hwnd());
    EXPECT_EQ(msg.message, kMsg);
    EXPECT_EQ(msg.wParam, 11u);
    EXPECT_EQ(msg.lParam, 22);
}

TEST(Messages, PeekTakesWithoutDispatchingAndWithoutWaiting) {
    int dispatched = 0;
    // Returning the count lets the result of DispatchMessage, 1, show both that the procedure ran
    // once and that its return value is passed on.
    TestWindow window([&](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return ++dispatched; });
    MSG msg;
    EXPECT_FALSE(PeekMessage(msg));
    ASSERT_TRUE(PostMessage(window.hwnd(), kMsg, 1, 2));
    ASSERT_TRUE(PeekMessage(msg));
    EXPECT_EQ(msg.message, kMsg);
    // The peek hands the message over; the procedure runs at DispatchMessage.
    EXPECT_EQ(dispatched, 0);
    EXPECT_EQ(DispatchMessage(msg), 1);
    // The successful peek took the message out of the queue, so nothing is left.
    EXPECT_FALSE(PeekMessage(msg));
}

// SendMessage returns what the owner's procedure returned, runs it on the owner's thread, and from another
// thread does not return before the owner has taken it.
struct SendCase {
    // Becomes the end of the generated test name, so it must keep to letters, digits and
    // underscores.
    const char* name;
    bool fromOtherThread;
};

class SendMessageTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendMessageTest, RunsOnTheOwnerAndReturnsItsResult) {
    Watchdog watchdog;
    std::thread::id ranOn;
    TestWindow window([&](HWND, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
        ranOn = std::this_thread::get_id();
        // Both parameters go into the result: 4 and 2 give 4002, 7 and 5 give 7005. A swapped or
        // dropped parameter would change the number.
        return msg == kMsg ? static_cast<LRESULT>(w) * 1000 + l : -1;
    });
    if (!GetParam().fromOtherThread) {
        // On the owner's own thread the procedure runs inside SendMessage, with no pumping.
        EXPECT_EQ(SendMessage(window.hwnd(), kMsg, 4, 2), 4002);
        EXPECT_EQ(ranOn, std::this_thread::get_id());
        return;
    }
    // Polled while the sender runs, hence atomic; result is read after the join and can be plain.
    std::atomic<bool> returned{false};
    LRESULT result = 0;
    std::thread sender([&] {
        result = SendMessage(window.hwnd(), kMsg, 7, 5);
        returned = true;
    });
    // Nothing runs the call until this thread takes messages.
    std::this_thread::sleep_for(50ms);
    // Means something because of the pause before it: without that, the flag could be false just
    // because the sender had not started.
    EXPECT_FALSE(returned.load());
    // The pumping inside the condition is what runs the waiting call; WaitUntil repeats it until
    // the sender reports back.
    ASSERT_TRUE(qntest::WaitUntil([&] {
        PumpMessages();
        return returned.load();
    }));
    sender.join();
    EXPECT_EQ(result, 7005);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(Callers, SendMessageTest,
                         ::testing::Values(SendCase{"SameThread", false}, SendCase{"OtherThread", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Messages, GetMessageRunsSentCallsItselfAndKeepsWaiting) {
    Watchdog watchdog;
    std::vector<std::string> order;
    TestWindow window([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        order.push_back(msg == kMsg ? "sent" : "posted");
        return 42;
    });
    LRESULT result = 0;
    // The post is made after SendMessage has returned, so the send must be answered before there
    // is anything for GetMessage to hand out.
    std::thread sender([&] {
        result = SendMessage(window.hwnd(), kMsg, 0, 0);
        PostMessage(window.hwnd(), kMsg + 1, 0, 0);
    });
    // The sent call is run inside GetMessage and is not handed out; the post that follows it is.
    MSG msg;
    ASSERT_EQ(GetMessage(msg), 1);
    EXPECT_EQ(msg.message, kMsg + 1);
    // The posted message is already in msg, but its procedure has not run yet.
    EXPECT_EQ(order, (std::vector<std::string>{"sent"}));
    DispatchMessage(msg);
    sender.join();
    EXPECT_EQ(result, 42);
    EXPECT_EQ(order, (std::vector<std::string>{"sent", "posted"}));
}

TEST(Messages, ThreadsSendingToEachOtherDoNotLockUp) {
    Watchdog watchdog;
    // The worker sends to our window; our procedure sends back to the worker's window while the worker is
    // still waiting for us, so the worker must run that call inside its own wait.
    std::atomic<HWND> workerWindow{0};
    // Ends the pumping below; the plain variables written by the worker are read after the join.
    std::atomic<bool> workerDone{false};
    LRESULT workerResult = 0;
    std::thread::id innerRanOn, workerId;
    TestWindow mine([&](HWND, UINT msg, WPARAM w, LPARAM) -> LRESULT {
        // Lets other messages end here. Otherwise the WM_DESTROY of this window would send to the
        // worker's window, which is gone by then.
        if (msg != kMsg) return 0;
        return SendMessage(workerWindow.load(), kMsg, w * 10, 0) * 2;
    });
    std::thread worker([&] {
        workerId = std::this_thread::get_id();
        TestWindow own([&](HWND, UINT msg, WPARAM w, LPARAM) -> LRESULT {
            innerRanOn = std::this_thread::get_id();
            return msg == kMsg ? static_cast<LRESULT>(w) + 1 : 0;
        });
        // Must be stored before the send below, since our procedure loads it while answering that
        // send.
        workerWindow = own.hwnd();
        workerResult = SendMessage(mine.hwnd(), kMsg, 3, 0);
        workerDone = true;
    });
    // The pump runs our procedure, whose own SendMessage holds this thread until the worker has
    // answered.
    ASSERT_TRUE(qntest::WaitUntil([&] {
        PumpMessages();
        return workerDone.load();
    }));
    worker.join();
    // 3 arrives here, 30 goes back to the worker, which returns 31, and our procedure doubles that
    // to 62.
    EXPECT_EQ(workerResult, (3 * 10 + 1) * 2);
    EXPECT_EQ(innerRanOn, workerId);
}

TEST(Messages, CallsToAWindowWhoseThreadEndedReturnAtOnce) {
    Watchdog watchdog;
    HWND orphan = 0;
    // The thread ends right after creating the window, without destroying it, so after the join
    // the handle has no owner thread.
    std::thread([&] { orphan = CreateWindowWithProc(&wintest::RoutingProc); }).join();
    ASSERT_NE(orphan, 0u);
    EXPECT_FALSE(IsWindow(orphan));
    // Returns 0 instead of waiting for a thread that can no longer take the call.
    EXPECT_EQ(SendMessage(orphan, kMsg, 1, 1), 0);
    EXPECT_FALSE(PostMessage(orphan, kMsg, 1, 1));
}

TEST(Messages, SenderWaitingWhenTheOwnerThreadEndsGetsZero) {
    Watchdog watchdog;
    std::atomic<HWND> window{0};
    std::atomic<bool> sending{false};
    std::thread owner([&] {
        window = CreateWindowWithProc(&wintest::RoutingProc); // never destroyed, never pumped
        // Holds the owner alive until the sender is about to call; the short sleep after it lets
        // the sender get into its wait. If the sender is late, it meets a window whose thread has
        // ended and gets 0 as well.
        qntest::WaitUntil([&] { return sending.load(); });
        std::this_thread::sleep_for(20ms);
    });
    ASSERT_TRUE(qntest::WaitUntil([&] { return window.load() != 0; }));
    // Starts at -1, so that the 0 checked below must come from the call.
    LRESULT result = -1;
    std::thread sender([&] {
        // Set before the call, because the call blocks until the owner thread ends.
        sending = true;
        result = SendMessage(window.load(), kMsg, 0, 0);
    });
    owner.join();
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(IsWindow(window.load()));
}

TEST(Messages, SenderWaitingForADestroyedWindowGetsZero) {
    Watchdog watchdog;
    std::atomic<int> seen{0};
    // Held by pointer so that it can be destroyed in mid-test. The procedure would answer 99, so a
    // result of 0 with seen at 0 shows that it was not run for the waiting call.
    auto window = std::make_unique<TestWindow>([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == kMsg) ++seen;
        return 99;
    });
    // The sender works with this copy, as the TestWindow goes away while it is sending.
    const HWND hwnd = window->hwnd();
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    LRESULT result = -1;
    std::thread sender([&] {
        started = true;
        result = SendMessage(hwnd, kMsg, 0, 0);
        returned = true;
    });
    ASSERT_TRUE(qntest::WaitUntil([&] { return started.load(); }));
    std::this_thread::sleep_for(20ms);
    window.reset(); // destroyed without taking the call
    // No pumping in this wait: the destroy alone has to release the sender.
    ASSERT_TRUE(qntest::WaitUntil([&] { return returned.load(); }));
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(seen.load(), 0);
}

class QuitTest : public ::testing::TestWithParam<int> {};

TEST_P(QuitTest, GetMessageEndsWithTheCodeAfterThePostedMessages) {
    Watchdog watchdog;
    std::vector<LPARAM> delivered;
    TestWindow window([&](HWND, UINT msg, WPARAM, LPARAM l) -> LRESULT {
        if (msg == kMsg) delivered.push_back(l);
        return 0;
    });
    // The quit is requested between two posts, yet both posts are delivered first: WM_QUIT is held
    // back until the posted messages are used up.
    ASSERT_TRUE(PostMessage(window.hwnd(), kMsg, 0, 1));
    PostQuitMessage(GetParam());
    ASSERT_TRUE(PostMessage(window.hwnd(), kMsg, 0, 2));
    MSG msg;
    int r;
    // Stops the loop after nine dispatches if GetMessage keeps handing out messages; r is then
    // positive and fails the check below.
    int loops = 0;
    while ((r = GetMessage(msg)) > 0 && ++loops < 10) DispatchMessage(msg);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(msg.message, WM_QUIT);
    // wParam is unsigned, so a code of -1 has to survive the way there and back; the casts restore
    // the sign.
    EXPECT_EQ(static_cast<int>(static_cast<std::intptr_t>(msg.wParam)), GetParam());
    EXPECT_EQ(delivered, (std::vector<LPARAM>{1, 2}));
    EXPECT_FALSE(PeekMessage(msg)); // taken once
}

INSTANTIATE_TEST_SUITE_P(Codes, QuitTest, ::testing::Values(0, 7, -1, 123456));

TEST(Messages, PumpReportsQuit) {
    TestWindow window;
    EXPECT_TRUE(PumpMessages());
    PostQuitMessage(0);
    // False reports the quit once. The pump takes it, so the next one returns true again.
    EXPECT_FALSE(PumpMessages());
    EXPECT_TRUE(PumpMessages());
}

TEST(Windows, DestroySendsDestroyThenRemovesWindowTimersAndMessages) {
    std::vector<UINT> seen;
    bool liveDuringDestroy = false;
    auto window = std::make_unique<TestWindow>();
    const HWND hwnd = window->hwnd();
    // Set after creation, so that seen holds nothing from the creation itself.
    window->SetHandler([&](HWND h, UINT msg, WPARAM, LPARAM) -> LRESULT {
        seen.push_back(msg);
        // The window still counts as live while its procedure handles WM_DESTROY; it is removed
        // after that.
        if (msg == WM_DESTROY) liveDuringDestroy = IsWindow(h);
        return 0;
    });
    ASSERT_TRUE(IsWindow(hwnd));
    // The timer and two posts are pending when the window goes; none of them may reach the
    // procedure.
    ASSERT_TRUE(SetTimer(hwnd, 1, 10));
    ASSERT_TRUE(PostMessage(hwnd, kMsg, 0, 0));
    ASSERT_TRUE(PostMessage(hwnd, kMsg, 0, 0));
    ASSERT_TRUE(DestroyWindow(hwnd));
    EXPECT_EQ(seen, (std::vector<UINT>{WM_DESTROY}));
    EXPECT_TRUE(liveDuringDestroy);
    EXPECT_FALSE(IsWindow(hwnd));
    std::this_thread::sleep_for(30ms); // the timer would be due by now
    MSG left;
    EXPECT_FALSE(PeekMessage(left)) << "message " << left.message << " left behind";
    // True also shows that destroying a window does not post a quit.
    EXPECT_TRUE(PumpMessages());
    EXPECT_EQ(seen, (std::vector<UINT>{WM_DESTROY}));
    // From here each call on the dead handle is refused with false or 0, and seen stays at the
    // single WM_DESTROY.
    EXPECT_FALSE(DestroyWindow(hwnd));
    EXPECT_FALSE(PostMessage(hwnd, kMsg, 0, 0));
    EXPECT_EQ(SendMessage(hwnd, kMsg, 0, 0), 0);
    EXPECT_FALSE(SetTimer(hwnd, 1, 10));
    EXPECT_EQ(seen, (std::vector<UINT>{WM_DESTROY}));
}

TEST(Windows, DestroyFromTheDestroyHandlerOrAnotherThreadIsRefused) {
    // Starts as true, so that a false below proves that the nested call was made and refused.
    bool nested = true;
    TestWindow window;
    window.SetHandler([&](HWND h, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == WM_DESTROY) nested = DestroyWindow(h);
        return 0;
    });
    bool fromOther = true;
    std::thread([&] { fromOther = DestroyWindow(window.hwnd()); }).join();
    EXPECT_FALSE(fromOther);
    // The refused call from the other thread left the window as it was.
    EXPECT_TRUE(IsWindow(window.hwnd()));
    // The outer destroy succeeds even though the nested one was refused.
    ASSERT_TRUE(DestroyWindow(window.hwnd()));
    EXPECT_FALSE(nested);
}

TEST(Windows, MessagesOfOtherWindowsSurviveADestroy) {
    std::vector<LPARAM> kept;
    TestWindow keep([&](HWND, UINT msg, WPARAM, LPARAM l) -> LRESULT {
        if (msg == kMsg) kept.push_back(l);
        return 0;
    });
    auto gone = std::make_unique<TestWindow>();
    ASSERT_TRUE(PostMessage(keep.hwnd(), kMsg, 0, 1));
    ASSERT_TRUE(PostMessage(gone->hwnd(), kMsg, 0, 2));
    ASSERT_TRUE(PostMessage(keep.hwnd(), kMsg, 0, 3));
    // The queue holds 1 and 3 for one window with 2 for the other between them; only 2 is dropped
    // and the rest keep their order.
    gone.reset();
    EXPECT_TRUE(PumpMessages());
    EXPECT_EQ(kept, (std::vector<LPARAM>{1, 3}));
}

// The two procedures differ just in their answer, so the result of a send tells which one a window
// got.
LRESULT ClassProcOne(HWND, UINT msg, WPARAM, LPARAM) { return msg == kMsg ? 1 : 0; }
LRESULT ClassProcTwo(HWND, UINT msg, WPARAM, LPARAM) { return msg == kMsg ? 2 : 0; }

TEST(Windows, ClassesGiveProcedureAndTitle) {
    const std::u16string cls = u"QnTestClass";
    EXPECT_EQ(CreateWindow(u"QnNoSuchClass", u"x"), 0u);
    EXPECT_FALSE(RegisterClass(u"", &ClassProcOne));
    EXPECT_FALSE(RegisterClass(cls, nullptr));
    ASSERT_TRUE(RegisterClass(cls, &ClassProcOne));
    const HWND first = CreateWindow(cls, u"오르빅TV va vir-64비트");
    ASSERT_NE(first, 0u);
    EXPECT_EQ(GetWindowTitle(first), u"오르빅TV va vir-64비트");
    EXPECT_EQ(SendMessage(first, kMsg, 0, 0), 1);
    // Registering a name again is allowed and replaces the procedure for windows created
    // afterwards: the second window answers 2.
    ASSERT_TRUE(RegisterClass(cls, &ClassProcTwo));
    const HWND second = CreateWindow(cls, u"");
    ASSERT_NE(second, 0u);
    EXPECT_NE(second, first);
    EXPECT_EQ(SendMessage(second, kMsg, 0, 0), 2);
    EXPECT_TRUE(DestroyWindow(first));
    EXPECT_TRUE(DestroyWindow(second));
    EXPECT_EQ(GetWindowTitle(first), u"");
    EXPECT_EQ(CreateWindowWithProc(nullptr), 0u);
}

TEST(Windows, ManyWindowsGetDistinctHandles) {
    std::set<HWND> handles;
    // Keeps all 300 windows alive together, so their handles must differ at the same moment. The
    // set drops duplicates, which would make it smaller than the vector. The 11-bit serial has
    // room for 2048 values.
    std::vector<std::unique_ptr<TestWindow>> windows;
    for (int i = 0; i < 300; ++i) {
        windows.push_back(std::make_unique<TestWindow>());
        ASSERT_NE(windows.back()->hwnd(), 0u);
        handles.insert(windows.back()->hwnd());
    }
    EXPECT_EQ(handles.size(), windows.size());
}

struct NameCase {
    std::u16string a, b;
    bool same;
};

TEST(RegisteredMessages, SameNameSameNumberInRange) {
    // Names match without regard to case, but a trailing space makes a different name.
    const std::vector<NameCase> cases = {
        {u"TaskbarCreated", u"TaskbarCreated", true},
        {u"TaskbarCreated", u"TASKBARCREATED", true},
        {u"TaskbarCreated", u"TaskbarCreated ", false},
        {u"QnTestMessageOne", u"QnTestMessageTwo", false},
        {u"알림", u"알림", true},
        {u"알림", u"알림2", false},
    };
    for (const auto& c : cases) {
        const UINT a = RegisterWindowMessage(c.a);
        const UINT b = RegisterWindowMessage(c.b);
        SCOPED_TRACE(std::string(c.a.begin(), c.a.end()));
        // 0xC000 to 0xFFFF is the range Windows reserves for registered messages, clear of the
        // WM_USER numbers.
        EXPECT_GE(a, 0xC000u);
        EXPECT_LE(a, 0xFFFFu);
        EXPECT_GE(b, 0xC000u);
        EXPECT_LE(b, 0xFFFFu);
        EXPECT_EQ(a == b, c.same);
        EXPECT_EQ(RegisterWindowMessage(c.a), a); // stable
    }
    EXPECT_EQ(RegisterWindowMessage(u""), 0u);
    UINT fromOther = 0;
    const UINT here = RegisterWindowMessage(u"QnTestSharedName");
    // The number belongs to the name for the whole process, not to the thread that registered it.
    std::thread([&] { fromOther = RegisterWindowMessage(u"QnTestSharedName"); }).join();
    EXPECT_EQ(here, fromOther);
}

} // namespace
