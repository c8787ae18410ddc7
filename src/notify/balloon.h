// Desktop notifications ("balloons"): the start-up messages and push notices shown without the player.
#pragma once

#include <cstdint>
#include <string>

namespace notify {

// The process-wide balloon object with counted references (AppState.userNotification).
class IUserNotification;

inline constexpr char16_t kBalloonDefaultTitle[] = u"va vir";
inline constexpr char16_t kBalloonTip[] = u"QuorNotify";
// The sender a desktop shows, as the program's desktop entry names it (the tip above belongs to the
// shell's notification-area icon, which a desktop notification does not have).
inline constexpr char16_t kBalloonAppName[] = u"QuorNotify64";
// The label of a link balloon's one action, the click on the notification itself.
inline constexpr char16_t kBalloonOpenLabel[] = u"열기";

// Creates the balloon object into AppState.userNotification. On Linux it exists whether or not a desktop
// notification service answers now: each balloon looks for one. Where the shell offers no balloon object
// (Windows) it stays null, silently.
void CreateBalloonObject();
// Releases AppState.userNotification.
void ReleaseBalloonObject();
// Shows a balloon without click action and returns when it is gone; an empty title becomes the default.
void ShowBalloon(const std::u16string& title, const std::u16string& text);
// As ShowBalloon, for a message that every start repeats: at normal urgency, and not kept in the desktop's
// history once it is gone.
void ShowTransientBalloon(const std::u16string& title, const std::u16string& text);
// Shows a balloon whose click opens the link, for showTimeMs; returns when it is gone. On Linux the
// notification stays in the desktop's list until the service lets it expire, and a click there later
// opens the link too (for the newest platform::kMaxKeptNotifications of them).
void ShowLinkBalloon(const std::u16string& title, const std::u16string& text, const std::u16string& link,
                     std::uint32_t showTimeMs);

// From any thread: a balloon that is up ends now, and none is shown until ResumeBalloons. Closing the push
// channel uses this, so that its delivery thread does not hold the close for a balloon's show time.
void InterruptBalloons();
void ResumeBalloons();

} // namespace notify
