#include "notify/balloon.h"

#include <algorithm>

#include "app/app_state.h"
#include "notify/user_notification.h"
#include "platform/shell.h"

namespace notify {

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IUserNotificationCallback = {0x19108294, 0x0441, 0x4AFF, {0x80, 0x13, 0xFA, 0x0A, 0x73, 0x0B, 0x0B, 0xEA}};
const IID IID_IUserNotification = {0xBA9711BA, 0x5893, 0x4787, {0xA7, 0xE1, 0x41, 0x27, 0x71, 0x51, 0x55, 0x0B}};
const IID IID_IUserNotification2 = {0x215913CC, 0x57EB, 0x4FAB, {0xAB, 0x5A, 0xE5, 0xFA, 0x7B, 0xEA, 0x2A, 0x6C}};

bool IsEqualIID(const IID& a, const IID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::equal(std::begin(a.Data4), std::end(a.Data4), std::begin(b.Data4));
}

bool IsOpenableLink(const std::u16string& link) {
    // Schemes compare without regard to case.
    std::u16string scheme(platform::UrlScheme(link));
    for (char16_t& c : scheme)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return scheme == u"http" || scheme == u"https" || scheme == u"live";
}

// ---- CUserNotificationCallback -------------------------------------------------------------------------

CUserNotificationCallback::CUserNotificationCallback(std::u16string link) : link_(std::move(link)) {}
CUserNotificationCallback::~CUserNotificationCallback() = default;

HRESULT CUserNotificationCallback::QueryInterface(const IID& iid, void** object) {
    if (!object) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IUserNotificationCallback)) {
        *object = static_cast<IUserNotificationCallback*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

unsigned long CUserNotificationCallback::AddRef() { return refs_.AddRef(); }
unsigned long CUserNotificationCallback::Release() { return refs_.Release(this); }

HRESULT CUserNotificationCallback::OpenLink() {
    // The result of opening is not looked at; the click is answered either way.
    if (IsOpenableLink(link_)) platform::ShellExecute(g_app.window, u"open", link_, u"");
    return S_OK;
}

HRESULT CUserNotificationCallback::OnBalloonUserClick(POINT*) { return OpenLink(); }
HRESULT CUserNotificationCallback::OnLeftClick(POINT*) { return OpenLink(); }
HRESULT CUserNotificationCallback::OnContextMenu(POINT*) { return OpenLink(); }

// ---- CDesktopUserNotification --------------------------------------------------------------------------

CDesktopUserNotification::CDesktopUserNotification(std::unique_ptr<platform::DesktopNotifications> service)
    : service_(std::move(service)) {}
CDesktopUserNotification::~CDesktopUserNotification() = default;

CDesktopUserNotification* CDesktopUserNotification::Create() {
    std::unique_ptr<platform::DesktopNotifications> service = platform::DesktopNotifications::Open();
    if (!service) return nullptr;
    return new CDesktopUserNotification(std::move(service));
}

HRESULT CDesktopUserNotification::QueryInterface(const IID& iid, void** object) {
    if (!object) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IUserNotification)) {
        *object = static_cast<IUserNotification*>(this);
        AddRef();
        return S_OK;
    }
    // A service without actions cannot report a click: such an object offers no clickable balloons.
    if (IsEqualIID(iid, IID_IUserNotification2) && service_->SupportsActions()) {
        *object = static_cast<IUserNotification2*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

unsigned long CDesktopUserNotification::AddRef() { return refs_.AddRef(); }
unsigned long CDesktopUserNotification::Release() { return refs_.Release(this); }

HRESULT CDesktopUserNotification::SetBalloonInfo(const std::u16string& title, const std::u16string& text,
                                                 std::uint32_t flags) {
    std::lock_guard<std::mutex> guard(lock_);
    title_ = title;
    text_ = text;
    flags_ = flags;
    urgency_ = platform::NotificationUrgency::Unstated;
    transient_ = false;
    return S_OK;
}

void CDesktopUserNotification::SetBalloonHints(platform::NotificationUrgency urgency, bool transient) {
    std::lock_guard<std::mutex> guard(lock_);
    urgency_ = urgency;
    transient_ = transient;
}

HRESULT CDesktopUserNotification::SetBalloonRetry(std::uint32_t showTimeMs, std::uint32_t, std::uint32_t) {
    // Interval and retry count concern a shell that could not show the balloon at once; the notification
    // service queues notifications itself.
    std::lock_guard<std::mutex> guard(lock_);
    showTimeMs_ = showTimeMs;
    return S_OK;
}

HRESULT CDesktopUserNotification::SetIconInfo(platform::HICON icon, const std::u16string& tip) {
    std::lock_guard<std::mutex> guard(lock_);
    icon_ = icon;
    tip_ = tip;
    return S_OK;
}

HRESULT CDesktopUserNotification::Show(IQueryContinue* queryContinue, std::uint32_t pollIntervalMs) {
    return Show(queryContinue, pollIntervalMs, nullptr);
}

HRESULT CDesktopUserNotification::Show(IQueryContinue*, std::uint32_t, IUserNotificationCallback* sink) {
    platform::NotificationRequest request;
    {
        std::lock_guard<std::mutex> guard(lock_);
        request.appName = kBalloonAppName;
        request.title = title_;
        request.body = text_;
        request.clickLabel = kBalloonOpenLabel;
        request.urgency = urgency_;
        request.transient = transient_;
        if ((flags_ & NIIF_USER) && icon_) {
            // The large form of the icon: its biggest image.
            const platform::IconResource* resource = platform::GetIconResource(icon_);
            if (resource && resource->imageCount > 0) {
                const platform::IconImage& image = resource->images[(flags_ & NIIF_LARGE_ICON) ? resource->imageCount - 1 : 0];
                request.image = platform::NotificationImage{image.width, image.height, image.rgba};
            }
        }
        // Show time 0 asks for the system's default, which for the service is -1 (0 would never expire).
        const std::uint32_t shown = std::min(showTimeMs_, kMaxBalloonShowMs);
        request.expireTimeoutMs = shown == 0 ? -1 : static_cast<std::int32_t>(shown);
        request.waitLimitMs = (shown == 0 ? kDefaultBalloonWaitMs : shown) + kBalloonWaitMarginMs;
    }
    request.clickable = sink != nullptr;
    if (sink) {
        // The notice stays in the desktop's list after its wait: the service holds a reference of its own
        // to the sink for a click there later, dropped when the notice is gone or is no longer kept.
        sink->AddRef();
        std::shared_ptr<IUserNotificationCallback> held(sink, [](IUserNotificationCallback* s) { s->Release(); });
        request.laterClick = [held] {
            POINT point;
            held->OnBalloonUserClick(&point);
        };
    }

    const platform::NotificationResult result = service_->Show(request);
    switch (result.outcome) {
    case platform::NotificationOutcome::Clicked: {
        POINT point;
        if (sink) sink->OnBalloonUserClick(&point);
        return S_OK;
    }
    case platform::NotificationOutcome::Closed:
    case platform::NotificationOutcome::WaitLimit:
    case platform::NotificationOutcome::Interrupted:
        return S_FALSE;
    case platform::NotificationOutcome::Failed:
        break;
    }
    return E_FAIL;
}

void CDesktopUserNotification::Interrupt() { service_->Interrupt(); }
void CDesktopUserNotification::Resume() { service_->Resume(); }

// ---- The program's balloons ----------------------------------------------------------------------------

namespace {

// One balloon at a time: its info, retry and Show belong together.
std::mutex& BalloonSequence() {
    static std::mutex* m = new std::mutex;
    return *m;
}

} // namespace

void CreateBalloonObject() {
    CDesktopUserNotification* object = CDesktopUserNotification::Create();
    g_app.userNotification = object;
    if (!object) return;
    const platform::HICON icon = platform::LoadIcon(IDI_MAIN_ICON);
    // Resource icons are shared: nothing to free afterwards.
    if (icon) object->SetIconInfo(icon, kBalloonTip);
}

void ReleaseBalloonObject() {
    IUserNotification* object = g_app.userNotification;
    g_app.userNotification = nullptr;
    if (object) object->Release();
}

namespace {

void ShowPlainBalloon(const std::u16string& title, const std::u16string& text, bool transient) {
    IUserNotification* object = g_app.userNotification;
    if (!object) return;
    std::lock_guard<std::mutex> guard(BalloonSequence());
    object->SetBalloonInfo(title.empty() ? std::u16string(kBalloonDefaultTitle) : title, text, kBalloonFlags);
    if (auto* desktop = dynamic_cast<CDesktopUserNotification*>(object); desktop && transient)
        desktop->SetBalloonHints(platform::NotificationUrgency::Normal, true);
    object->SetBalloonRetry(0, 250, 0);
    object->Show(nullptr, 0);
}

} // namespace

void ShowBalloon(const std::u16string& title, const std::u16string& text) { ShowPlainBalloon(title, text, false); }

void ShowTransientBalloon(const std::u16string& title, const std::u16string& text) {
    ShowPlainBalloon(title, text, true);
}

void ShowLinkBalloon(const std::u16string& title, const std::u16string& text, const std::u16string& link,
                     std::uint32_t showTimeMs) {
    IUserNotification* object = g_app.userNotification;
    IUserNotification2* object2 = nullptr;
    if (!object || object->QueryInterface(IID_IUserNotification2, reinterpret_cast<void**>(&object2)) != S_OK ||
        !object2) {
        ShowBalloon(title, text);
        return;
    }
    auto* callback = new CUserNotificationCallback(link);
    callback->AddRef();
    {
        std::lock_guard<std::mutex> guard(BalloonSequence());
        object2->SetBalloonInfo(title, text, kBalloonFlags);
        object2->SetBalloonRetry(showTimeMs, 250, 0);
        object2->Show(nullptr, 0, callback);
    }
    callback->Release();
    object2->Release();
}

void InterruptBalloons() {
    if (auto* object = dynamic_cast<CDesktopUserNotification*>(g_app.userNotification)) object->Interrupt();
}

void ResumeBalloons() {
    if (auto* object = dynamic_cast<CDesktopUserNotification*>(g_app.userNotification)) object->Resume();
}

} // namespace notify
