/*
 * Writes the shared call log and carries out the commands that arrive on the control socket. A
 * line comes in on the serving thread through the handler that StartControl installs, is parsed by
 * HandleCommandLine, carried out by HandleCommand and logged with its outcome before the answer
 * goes back. One mutex guards the player's state, a second the log file and a third the window
 * table; none is taken while another is held. Log takes the state's mutex itself, so it must be
 * called without it.
 */
#include "player_state.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cstdio>

#include "click_text.h"
#include "player/notifier_window_api.h"
#include "player/player_interface.h"
#include "utf.h"
#include "window_calls.h"

namespace devplayer {

namespace {

#ifdef _WIN32
long CurrentThreadId() { return static_cast<long>(GetCurrentThreadId()); }
#else
// The kernel's id for the thread, the number that /proc shows, rather than the library's
// pthread_t.
long CurrentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }
#endif

Json::Value Fail(const std::string& error) {
    Json::Value a;
    a["ok"] = false;
    a["error"] = error;
    return a;
}

// The answer repeats what was posted, so a test can compare it with what the window received. "ok"
// means that the post was accepted, not that the window has handled the message.
Json::Value Post(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam,
                        std::intptr_t lParam) {
    if (!Exe().post) return Fail("the loading program exports no window calls");
    const bool posted = Exe().post(window, message, wParam, lParam) != 0;
    Json::Value a;
    a["ok"] = posted;
    if (!posted) a["error"] = "the window takes no messages";
    a["window"] = Handle(window);
    a["message"] = message;
    a["wParam"] = Handle(wParam);
    a["lParam"] = static_cast<Json::Int64>(lParam);
    return a;
}

} // namespace

// A function-local static is built at its first use, safely from any thread, so the order in which
// files are initialised does not matter.
std::mutex& WindowsMutex() {
    static std::mutex m;
    return m;
}
// The caller must hold WindowsMutex for as long as it uses the map or an iterator into it.
std::map<std::uintptr_t, std::weak_ptr<Core>>& Windows() {
    static std::map<std::uintptr_t, std::weak_ptr<Core>> w;
    return w;
}

void Core::Log(Json::Value line) {
    line["tid"] = static_cast<Json::Int64>(CurrentThreadId());
    const std::string text = CompactJson(line) + "\n";
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Read for each line, since a set command may replace the configuration between two calls.
        path = config_.callLog;
    }
    // AppendLog is not thread-safe, so this lock serialises it. It is separate from mu_ so that a
    // slow disk does not block readers of the state.
    std::lock_guard<std::mutex> lock(logMu_);
    log_.Append(path, text);
}

void Core::StartControl() {
    const std::string path = Snapshot().control;
    if (path.empty()) return;
    std::string error;
    // The handler's reference keeps the Core alive while commands are served, and makes a cycle
    // that lasts until StopControl. shared_from_this needs a Core already owned by a shared_ptr,
    // so this cannot be called from the constructor.
    if (control_.Start(path, [self = shared_from_this()](const std::string& line) { return self->HandleCommandLine(line); },
                       error))
        return;
    Json::Value e;
    e["event"] = "control";
    e["path"] = path;
    e["ok"] = false;
    e["error"] = error;
    Log(e);
    std::fprintf(stderr, "development player: control socket %s: %s\n", path.c_str(), error.c_str());
}

Json::Value Core::HandleCommandLine(const std::string& line) {
    Json::Value answer;
    Json::Value command;
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        // The order matters: looking up a member of a value that is neither an object nor null
        // throws, so isObject is tested first.
        if (!reader->parse(line.data(), line.data() + line.size(), &command, &errors) || !command.isObject() ||
            !command["cmd"].isString()) {
            answer["ok"] = false;
            answer["error"] = "expected a JSON object with a string member cmd";
        } else {
            answer = HandleCommand(command);
        }
    } catch (const Json::Exception&) { // a member of the wrong kind in the command
        // Starts again from an empty object, so nothing of a half-built answer is sent.
        answer = Json::Value(Json::objectValue);
        answer["ok"] = false;
        answer["error"] = "internal error";
    }
    Json::Value e;
    e["event"] = "control";
    e["command"] = command.isObject() ? command : Json::Value(SanitizeUtf8(line));
    e["ok"] = answer["ok"];
    Log(e);
    return answer;
}

Json::Value Core::State() {
    // Held for the whole answer, so all its fields belong to one moment. The fields set after
    // ConfigJson win over any of the same name in it.
    std::lock_guard<std::mutex> lock(mu_);
    Json::Value v = ConfigJson(config_);
    v["ok"] = true;
    v["config"] = configPath_;
    v["owner"] = Handle(owner_);
    v["clients"] = Json::Value(Json::arrayValue);
    for (auto c : clients_) v["clients"].append(Handle(c));
    v["productName"] = productName_;
    v["uninitialized"] = uninitialized_;
    v["notificationsShown"] = static_cast<Json::UInt64>(shownTotal_);
    v["lastNotification"] = shown_.empty() ? Json::Value(Json::nullValue) : shown_.back();
    return v;
}

// Each branch takes mu_ for itself, because State locks it too and Post runs without it.
Json::Value Core::HandleCommand(const Json::Value& command) {
    const std::string cmd = command["cmd"].asString();
    if (cmd == "state") return State();
    if (cmd == "notifications") {
        std::lock_guard<std::mutex> lock(mu_);
        Json::Value a;
        a["ok"] = true;
        // The number of the oldest notification still kept: after 1005 shown with 1000 kept it is
        // 5, and the list holds 5 to 1004.
        a["first"] = static_cast<Json::UInt64>(shownTotal_ - shown_.size());
        a["notifications"] = Json::Value(Json::arrayValue);
        for (const auto& n : shown_) a["notifications"].append(n);
        return a;
    }
    if (cmd == "click") {
        std::string callback;
        Json::UInt64 index = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (shown_.empty()) return Fail("no notification has been shown");
            const Json::UInt64 first = shownTotal_ - shown_.size();
            // Without an index the latest notification is clicked.
            index = shownTotal_ - 1;
            if (command.isMember("index")) {
                if (!command["index"].isUInt64() || command["index"].asUInt64() >= shownTotal_)
                    return Fail("index must name a shown notification (0-based)");
                index = command["index"].asUInt64();
                if (index < first)
                    return Fail("notification " + std::to_string(index) + " is no longer kept (the last " +
                                std::to_string(kShownKept) + " are)");
            }
            // Turns the running number into a place in the deque: with first 5, index 1004 is
            // shown_[999], while index 3 was refused above. A callback that is not a string leaves
            // the text empty.
            const Json::Value& cb = shown_[index - first]["callback"];
            if (cb.isString()) callback = cb.asString();
        }
        const auto target = ParseClickText(callback);
        if (!target) return Fail("the click text is not \"hWnd %p:%x:%p:%p\": " + callback);
        // Posted after the lock is released, so a window procedure that ran during the call could
        // still lock the state.
        Json::Value a = Post(static_cast<std::uintptr_t>(target->window), target->message,
                             static_cast<std::uintptr_t>(target->wParam),
                             static_cast<std::intptr_t>(target->lParam));
        a["index"] = index;
        return a;
    }
    if (cmd == "logout-request") {
        std::uintptr_t owner;
        {
            std::lock_guard<std::mutex> lock(mu_);
            owner = owner_;
        }
        if (!owner) return Fail("no client has been created");
        return Post(owner, WM_LOGOUT_REQUEST, LOGOUT_REQUEST_PARAM, LOGOUT_REQUEST_PARAM);
    }
    if (cmd == "set") {
        std::lock_guard<std::mutex> lock(mu_);
        // Keys are applied to a copy that replaces config_ only when all were accepted, so one bad
        // key leaves everything as it was. The lock is held from copy to replacement; otherwise a
        // ToggleLogin in between would be undone.
        Config changed = config_;
        for (const auto& key : command.getMemberNames()) {
            if (key == "cmd") continue;
            if (key == "control") return Fail("control cannot change at run time");
            std::string error;
            if (!ApplyKey(changed, key, command[key], DirOf(configPath_), error)) return Fail(error);
        }
        config_ = std::move(changed);
        Json::Value a;
        a["ok"] = true;
        return a;
    }
    return Fail("unknown command " + cmd);
}

} // namespace devplayer
