#include "notify/balloon.h"

#include <algorithm>

#include "platform/shell.h"

namespace notify {

bool IsOpenableLink(const std::u16string& link) {
    // Schemes compare without regard to case.
    std::u16string scheme(platform::UrlScheme(link));
    for (char16_t& c : scheme)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return scheme == u"http" || scheme == u"https" || scheme == u"live";
}

void OpenBalloonLink(platform::HWND owner, const std::u16string& link) {
    // The result of opening is not looked at; the click is answered either way.
    if (IsOpenableLink(link)) platform::ShellExecute(owner, u"open", link, u"");
}

Balloons::Balloons(std::unique_ptr<platform::DesktopNotifications> service, platform::HICON icon)
    : service_(std::move(service)), icon_(icon) {}
Balloons::~Balloons() = default;

std::unique_ptr<Balloons> Balloons::Open(platform::HICON icon) {
    std::unique_ptr<platform::DesktopNotifications> service = platform::DesktopNotifications::Open();
    if (!service) return nullptr;
    return std::unique_ptr<Balloons>(new Balloons(std::move(service), icon));
}

platform::NotificationRequest Balloons::Request(const std::u16string& title, const std::u16string& text,
                                                std::uint32_t showTimeMs) const {
    platform::NotificationRequest request;
    request.appName = kBalloonAppName;
    request.title = title;
    request.body = text;
    request.clickLabel = kBalloonOpenLabel;
    if (icon_) {
        // The large form of the icon: its biggest image. Resource icons are shared: nothing to free.
        const platform::IconResource* resource = platform::GetIconResource(icon_);
        if (resource && resource->imageCount > 0) {
            const platform::IconImage& image = resource->images[resource->imageCount - 1];
            request.image = platform::NotificationImage{image.width, image.height, image.rgba};
        }
    }
    // Show time 0 asks for the system's default, which for the service is -1 (0 would never expire).
    const std::uint32_t shown = std::min(showTimeMs, kMaxBalloonShowMs);
    request.expireTimeoutMs = shown == 0 ? -1 : static_cast<std::int32_t>(shown);
    request.waitLimitMs = (shown == 0 ? kDefaultBalloonWaitMs : shown) + kBalloonWaitMarginMs;
    return request;
}

namespace {

BalloonOutcome OutcomeOf(const platform::NotificationResult& result) {
    switch (result.outcome) {
    case platform::NotificationOutcome::Clicked: return BalloonOutcome::Clicked;
    case platform::NotificationOutcome::Closed:
    case platform::NotificationOutcome::WaitLimit:
    case platform::NotificationOutcome::Interrupted: return BalloonOutcome::Closed;
    case platform::NotificationOutcome::Failed: break;
    }
    return BalloonOutcome::NotShown;
}

} // namespace

BalloonOutcome Balloons::ShowPlain(const std::u16string& title, const std::u16string& text, bool transient) {
    platform::NotificationRequest request =
        Request(title.empty() ? std::u16string(kBalloonDefaultTitle) : title, text, 0);
    if (transient) {
        request.urgency = platform::NotificationUrgency::Normal;
        request.transient = true;
    }
    std::lock_guard<std::mutex> guard(sequence_);
    return OutcomeOf(service_->Show(request));
}

BalloonOutcome Balloons::Show(const std::u16string& title, const std::u16string& text) {
    return ShowPlain(title, text, false);
}

BalloonOutcome Balloons::ShowTransient(const std::u16string& title, const std::u16string& text) {
    return ShowPlain(title, text, true);
}

BalloonOutcome Balloons::ShowLink(platform::HWND owner, const std::u16string& title, const std::u16string& text,
                                  const std::u16string& link, std::uint32_t showTimeMs) {
    // A service without actions cannot report a click: it gets no clickable balloons.
    if (!service_->SupportsActions()) return Show(title, text);
    platform::NotificationRequest request = Request(title, text, showTimeMs);
    request.clickable = true;
    // The notice stays in the desktop's list after its wait: a click there later opens the link too.
    request.laterClick = [owner, link] { OpenBalloonLink(owner, link); };
    BalloonOutcome outcome;
    {
        std::lock_guard<std::mutex> guard(sequence_);
        outcome = OutcomeOf(service_->Show(request));
        // Opened before the next balloon, as the click's answer.
        if (outcome == BalloonOutcome::Clicked) OpenBalloonLink(owner, link);
    }
    return outcome;
}

void Balloons::Interrupt() { service_->Interrupt(); }
void Balloons::Resume() { service_->Resume(); }

} // namespace notify
