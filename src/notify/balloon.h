// Desktop notifications ("balloons"): the start-up messages and the push notices shown without the player.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/desktop_notification.h"
#include "platform/shell.h"
#include "platform/window_system.h"

namespace notify {

inline constexpr char16_t kBalloonDefaultTitle[] = u"va vir";
// The sender a desktop shows, as the program's desktop entry names it.
inline constexpr char16_t kBalloonAppName[] = u"QuorNotify64";
// The label of a link balloon's one action, the click on the notification itself.
inline constexpr char16_t kBalloonOpenLabel[] = u"열기";

// Longest time a balloon stays: the push delivery thread waits inside a show, and a wait near the broker's
// keep-alive limit would cost the connection.
constexpr std::uint32_t kMaxBalloonShowMs = 60000;
// The wait for show time 0 (the service's own default), and the margin on every wait.
constexpr std::uint32_t kDefaultBalloonWaitMs = 10000;
constexpr std::uint32_t kBalloonWaitMarginMs = 1000;

// How a balloon ended.
enum class BalloonOutcome {
    Clicked,  // the user clicked it (a link balloon has then opened its link)
    Closed,   // closed, expired, its wait ended, or it was interrupted
    NotShown, // the service refused it or is gone
};

// Only links of these schemes are opened from a balloon: a push payload must not make the desktop open a
// file or start a program.
bool IsOpenableLink(const std::u16string& link);
// What a click on a link balloon does: an openable link is opened by the shell as its one argument.
void OpenBalloonLink(platform::HWND owner, const std::u16string& link);

// The program's balloons on the desktop's notification service: one at a time (a second caller waits for
// the first balloon to end), each shown until it is clicked, closed or its wait ends. Any thread.
class Balloons {
public:
    // On Linux the object exists whether or not a desktop notification service answers now: each balloon
    // looks for one. Null, silently, where the shell offers no balloon object (Windows). `icon` (0 for
    // none) gives the balloons' image, its largest form.
    static std::unique_ptr<Balloons> Open(platform::HICON icon);
    ~Balloons();
    Balloons(const Balloons&) = delete;
    Balloons& operator=(const Balloons&) = delete;

    // A balloon without click action; an empty title becomes the default.
    BalloonOutcome Show(const std::u16string& title, const std::u16string& text);
    // As Show, for a message that every start repeats: at normal urgency, and not kept in the desktop's
    // history once it is gone.
    BalloonOutcome ShowTransient(const std::u16string& title, const std::u16string& text);
    // A balloon whose click opens the link (owned by `owner`), for showTimeMs (0: the service's default;
    // at most kMaxBalloonShowMs). A service that cannot report clicks gets the plain balloon instead. On
    // Linux the notification stays in the desktop's list until the service lets it expire, and a click
    // there later opens the link too (for the newest platform::kMaxKeptNotifications of them).
    BalloonOutcome ShowLink(platform::HWND owner, const std::u16string& title, const std::u16string& text,
                            const std::u16string& link, std::uint32_t showTimeMs);

    // A balloon that is up ends now, and none is shown until Resume.
    void Interrupt();
    void Resume();

private:
    Balloons(std::unique_ptr<platform::DesktopNotifications> service, platform::HICON icon);
    BalloonOutcome ShowPlain(const std::u16string& title, const std::u16string& text, bool transient);
    platform::NotificationRequest Request(const std::u16string& title, const std::u16string& text,
                                          std::uint32_t showTimeMs) const;

    std::unique_ptr<platform::DesktopNotifications> service_;
    const platform::HICON icon_;
    std::mutex sequence_; // one balloon at a time
};

} // namespace notify
