// Desktop notifications ("balloons"): the start-up messages and push notices shown without the player.
#pragma once

#include <cstdint>
#include <string>

namespace notify {

// The process-wide balloon object with counted references (AppState.userNotification).
class IUserNotification;

inline constexpr char16_t kBalloonDefaultTitle[] = u"va vir";
inline constexpr char16_t kBalloonTip[] = u"QuorNotify";

// Creates the balloon object into AppState.userNotification; stays null, silently, without a desktop
// notification service.
void CreateBalloonObject();
// Releases AppState.userNotification.
void ReleaseBalloonObject();
// Shows a balloon without click action and returns when it is gone; an empty title becomes the default.
void ShowBalloon(const std::u16string& title, const std::u16string& text);
// Shows a balloon whose click opens the link, for showTimeMs; returns when it is gone.
void ShowLinkBalloon(const std::u16string& title, const std::u16string& text, const std::u16string& link,
                     std::uint32_t showTimeMs);

// While one of these lives, no balloon is shown and a balloon being shown ends at once (and is
// withdrawn). Closing the push channel holds one: it waits for the delivery thread, which may be waiting
// in a push's balloon.
class BalloonsWithheld {
public:
    BalloonsWithheld();
    ~BalloonsWithheld();
    BalloonsWithheld(const BalloonsWithheld&) = delete;
    BalloonsWithheld& operator=(const BalloonsWithheld&) = delete;
};

} // namespace notify
