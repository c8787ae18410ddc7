// Desktop notifications: the stand-in for the shell's balloon object. A notification is shown by the
// desktop's notification service and the caller waits, as the balloon's Show does, until the user clicks
// it, it is closed, or the wait limit has passed; no wait is ever longer than its limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// Pixels shown as the notification's image: 8-bit RGBA, not premultiplied, rows from the top.
struct NotificationImage {
    int width = 0;
    int height = 0;
    const std::uint8_t* rgba = nullptr; // width * height * 4 bytes; null: no image
};

// How urgent the service is told a notification is; Unstated leaves it to the service.
enum class NotificationUrgency { Unstated = -1, Low = 0, Normal = 1, Critical = 2 };

// Every notification names the program's desktop entry, by which the desktop finds its name and icon.
struct NotificationRequest {
    std::u16string appName;
    std::u16string title;              // plain text
    std::u16string body;               // plain text, escaped here for a service that reads markup
    std::string iconName;              // a theme icon name or an icon file path (UTF-8); empty: the program's
    NotificationImage image;
    bool clickable = false;            // a click on the notification counts (its "default" action)
    std::u16string clickLabel;         // what a service that shows actions as buttons writes on that one
    NotificationUrgency urgency = NotificationUrgency::Unstated;
    bool transient = false;            // the service keeps no copy once it is gone (in its history)
    std::int32_t expireTimeoutMs = -1; // -1: the service's default; 0: never expires
    std::uint32_t waitLimitMs = 10000; // the longest wait for the outcome
    // A clickable notification whose wait ended without an outcome stays in the desktop's list until the
    // service lets it expire; a click on it there later runs this, once, on whichever thread reads the
    // connection (it must not call back into DesktopNotifications). Only the newest
    // kMaxKeptNotifications are kept so.
    std::function<void()> laterClick;
};

inline constexpr std::size_t kMaxKeptNotifications = 64;

enum class NotificationOutcome {
    Failed,    // not shown: the service is gone or refused it
    Clicked,   // the user chose an action; `action` names it ("default" for the notification itself)
    Closed,    // closed by the user, by expiry or by the service; `closeReason` says which
    WaitLimit, // neither happened within the wait limit
    Interrupted, // Interrupt ended the wait; the notification was withdrawn
};

struct NotificationResult {
    NotificationOutcome outcome = NotificationOutcome::Failed;
    std::uint32_t id = 0;
    std::string action;
    std::uint32_t closeReason = 0; // 1 expired, 2 dismissed by the user, 3 closed by a call, 4 other
};

// One connection to the desktop's notification service. Every use of the connection is serialised: one
// thread at a time, the others wait. Between the calls a thread of the object reads the connection, so
// that the signals of other programs' notifications are dropped as they come and a later click on a kept
// notification is answered.
class DesktopNotifications {
public:
    // The object, whether or not a session bus or a notification service is there now: each Show looks
    // for the service (D-Bus activation may start one). The journal says once that no service answers,
    // and once when one answers again.
    static std::unique_ptr<DesktopNotifications> Open();
    ~DesktopNotifications();
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    // Whether the service offers actions; without them a notification cannot be clicked. Looks for the
    // service when none is known yet; false when none answers.
    bool SupportsActions() const;
    // Shows the notification and waits for its outcome, at most request.waitLimitMs.
    NotificationResult Show(const NotificationRequest& request);
    // From any thread: a Show that is waiting ends now (its notification withdrawn), and later ones show
    // nothing (Failed) until Resume.
    void Interrupt();
    void Resume();

    struct Impl;

private:
    explicit DesktopNotifications(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace platform
