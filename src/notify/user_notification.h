// The balloon object and its click sink, as COM-style interfaces with counted references: the program's
// balloons are shown through these (balloon.h), and so could a second implementation of the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/desktop_notification.h"
#include "platform/shell.h"
#include "platform/system_info.h"

namespace notify {

using HRESULT = std::int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);

using IID = platform::GUID;
bool IsEqualIID(const IID& a, const IID& b);

extern const IID IID_IUnknown;                 // {00000000-0000-0000-C000-000000000046}
extern const IID IID_IUserNotificationCallback; // {19108294-0441-4AFF-8013-FA0A730B0BEA}
extern const IID IID_IUserNotification;         // {BA9711BA-5893-4787-A7E1-41277151550B}
extern const IID IID_IUserNotification2;        // {215913CC-57EB-4FAB-AB5A-E5FA7BEA2A6C}

struct POINT {
    long x = 0;
    long y = 0;
};

// Balloon flags.
constexpr std::uint32_t NIIF_USER = 0x4;
constexpr std::uint32_t NIIF_NOSOUND = 0x10;
constexpr std::uint32_t NIIF_LARGE_ICON = 0x20;
constexpr std::uint32_t kBalloonFlags = NIIF_USER | NIIF_LARGE_ICON; // 36

class IUnknown {
public:
    virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
    virtual unsigned long AddRef() = 0;
    virtual unsigned long Release() = 0;

protected:
    ~IUnknown() = default;
};

// The reference count of one of our objects; the last Release deletes the object.
class RefCount {
public:
    explicit RefCount(std::int32_t initial) : count_(initial) {}
    unsigned long AddRef() { return static_cast<unsigned long>(count_.fetch_add(1, std::memory_order_relaxed) + 1); }
    // `owner` holds this count: it is not touched once deleted.
    template <class Owner>
    unsigned long Release(Owner* owner) {
        const std::int32_t count = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count <= 0) delete owner;
        return static_cast<unsigned long>(count < 0 ? 0 : count);
    }

private:
    std::atomic<std::int32_t> count_;
};

class IUserNotificationCallback : public IUnknown {
public:
    // The click position is not used.
    virtual HRESULT OnBalloonUserClick(POINT* point) = 0;
    virtual HRESULT OnLeftClick(POINT* point) = 0;
    virtual HRESULT OnContextMenu(POINT* point) = 0;

protected:
    ~IUserNotificationCallback() = default;
};

// The sink of a link balloon: every click opens its link. Lives for one balloon; starts with count 0.
class CUserNotificationCallback final : public IUserNotificationCallback {
public:
    explicit CUserNotificationCallback(std::u16string link);
    virtual ~CUserNotificationCallback();

    HRESULT QueryInterface(const IID& iid, void** object) override;
    unsigned long AddRef() override;
    unsigned long Release() override;
    HRESULT OnBalloonUserClick(POINT* point) override;
    HRESULT OnLeftClick(POINT* point) override;
    HRESULT OnContextMenu(POINT* point) override;

    const std::u16string& link() const { return link_; }

private:
    HRESULT OpenLink();

    RefCount refs_{0};
    const std::u16string link_;
};

// Only links of these schemes are opened from a balloon: a push payload must not make the desktop open a
// file or start a program.
bool IsOpenableLink(const std::u16string& link);

class IQueryContinue; // never passed: the balloons run to their end

class IUserNotification : public IUnknown {
public:
    virtual HRESULT SetBalloonInfo(const std::u16string& title, const std::u16string& text, std::uint32_t flags) = 0;
    virtual HRESULT SetBalloonRetry(std::uint32_t showTimeMs, std::uint32_t intervalMs, std::uint32_t retryCount) = 0;
    virtual HRESULT SetIconInfo(platform::HICON icon, const std::u16string& tip) = 0;
    // Shows the balloon and returns when it is gone: S_OK when it was clicked, S_FALSE when it was closed
    // or timed out, E_FAIL when it could not be shown.
    virtual HRESULT Show(IQueryContinue* queryContinue, std::uint32_t pollIntervalMs) = 0;

protected:
    ~IUserNotification() = default;
};

class IUserNotification2 : public IUnknown {
public:
    virtual HRESULT SetBalloonInfo(const std::u16string& title, const std::u16string& text, std::uint32_t flags) = 0;
    virtual HRESULT SetBalloonRetry(std::uint32_t showTimeMs, std::uint32_t intervalMs, std::uint32_t retryCount) = 0;
    virtual HRESULT SetIconInfo(platform::HICON icon, const std::u16string& tip) = 0;
    // As IUserNotification::Show; a click is reported to `sink`.
    virtual HRESULT Show(IQueryContinue* queryContinue, std::uint32_t pollIntervalMs, IUserNotificationCallback* sink) = 0;

protected:
    ~IUserNotification2() = default;
};

// Longest time a balloon stays: the push delivery thread waits inside Show, and a wait near the broker's
// keep-alive limit would cost the connection.
constexpr std::uint32_t kMaxBalloonShowMs = 60000;
// The wait for show time 0 (the service's own default), and the margin on every wait.
constexpr std::uint32_t kDefaultBalloonWaitMs = 10000;
constexpr std::uint32_t kBalloonWaitMarginMs = 1000;

// The balloon object on the desktop's notification service. Created with count 1.
class CDesktopUserNotification final : public IUserNotification, public IUserNotification2 {
public:
    // Null only where the platform offers no balloon object at all.
    static CDesktopUserNotification* Create();
    virtual ~CDesktopUserNotification();

    HRESULT QueryInterface(const IID& iid, void** object) override;
    unsigned long AddRef() override;
    unsigned long Release() override;
    HRESULT SetBalloonInfo(const std::u16string& title, const std::u16string& text, std::uint32_t flags) override;
    HRESULT SetBalloonRetry(std::uint32_t showTimeMs, std::uint32_t intervalMs, std::uint32_t retryCount) override;
    HRESULT SetIconInfo(platform::HICON icon, const std::u16string& tip) override;
    HRESULT Show(IQueryContinue* queryContinue, std::uint32_t pollIntervalMs) override;
    HRESULT Show(IQueryContinue* queryContinue, std::uint32_t pollIntervalMs, IUserNotificationCallback* sink) override;
    // For the next Show only (SetBalloonInfo clears them): the urgency the service is told, and whether it
    // keeps the notification in its history.
    void SetBalloonHints(platform::NotificationUrgency urgency, bool transient);
    // From any thread: ends a Show in progress; later ones show nothing until Resume.
    void Interrupt();
    void Resume();

private:
    explicit CDesktopUserNotification(std::unique_ptr<platform::DesktopNotifications> service);

    RefCount refs_{1};
    std::unique_ptr<platform::DesktopNotifications> service_;
    std::mutex lock_; // guards the fields below
    std::u16string title_, text_, tip_;
    std::uint32_t flags_ = 0;
    std::uint32_t showTimeMs_ = 0;
    platform::HICON icon_ = 0;
    platform::NotificationUrgency urgency_ = platform::NotificationUrgency::Unstated;
    bool transient_ = false;
};

} // namespace notify
