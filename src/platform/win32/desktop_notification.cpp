// The shell's balloon object: CLSID_UserNotification through COM, IUserNotification2 with a click sink.
//
// The object is made anew, in the calling thread's own apartment, for every balloon: the push delivery
// thread shows balloons too, and a COM object is used only in the apartment it was made in. Open only
// checks that the shell offers the object at all.
#include "platform/desktop_notification.h"

#include "platform/win32/win32_util.h"

#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <atomic>
#include <mutex>
#include <vector>
#include "platform/win32/unmacro.h"

namespace platform {

namespace {

// {0010890E-8789-413C-ADBC-48F5B511B3AF}
const ::CLSID kClsidUserNotification = {0x0010890E, 0x8789, 0x413C, {0xAD, 0xBC, 0x48, 0xF5, 0xB5, 0x11, 0xB3, 0xAF}};
// {BA9711BA-5893-4787-A7E1-41277151550B}
const ::IID kIidUserNotification = {0xBA9711BA, 0x5893, 0x4787, {0xA7, 0xE1, 0x41, 0x27, 0x71, 0x51, 0x55, 0x0B}};
// {215913CC-57EB-4FAB-AB5A-E5FA7BEA2A6C}
const ::IID kIidUserNotification2 = {0x215913CC, 0x57EB, 0x4FAB, {0xAB, 0x5A, 0xE5, 0xFA, 0x7B, 0xEA, 0x2A, 0x6C}};
// {19108294-0441-4AFF-8013-FA0A730B0BEA}
const ::IID kIidUserNotificationCallback = {0x19108294, 0x0441, 0x4AFF, {0x80, 0x13, 0xFA, 0x0A, 0x73, 0x0B, 0x0B, 0xEA}};

constexpr DWORD kClsctxAll = CLSCTX_ALL;
static_assert(CLSCTX_ALL == 0x17, "class context");
constexpr DWORD kBalloonFlags = NIIF_USER | NIIF_LARGE_ICON; // 36
// NIIF_USER (4) shows the icon given to SetIconInfo and NIIF_LARGE_ICON (32) asks for its large
// form; the assertion pins the sum.
static_assert(kBalloonFlags == 36, "balloon flags");

// COM for this thread for the length of one call; undone only when this call did it.
class ComApartment {
public:
    // Succeeds also with S_FALSE when the thread already has such an apartment, and that must be
    // balanced by CoUninitialize too. It fails when the thread is in a different kind of
    // apartment, which is then used as it is and left alone.
    ComApartment() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComApartment() {
        if (SUCCEEDED(result_)) ::CoUninitialize();
    }

private:
    HRESULT result_;
};

// Records a click; lives on the stack of Show, which outlasts every call the shell makes into it.
class ClickSink final : public IUserNotificationCallback {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIidUserNotificationCallback)) {
            *object = static_cast<IUserNotificationCallback*>(this);
            // A successful QueryInterface hands out a counted reference, which the shell gives
            // back through Release.
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs_); }
    HRESULT STDMETHODCALLTYPE OnBalloonUserClick(::POINT*) override { return Click(); }
    HRESULT STDMETHODCALLTYPE OnLeftClick(::POINT*) override { return Click(); }
    // A right click counts as a click like the other two, since no context menu is offered here.
    HRESULT STDMETHODCALLTYPE OnContextMenu(::POINT*) override { return Click(); }

    bool clicked() const { return clicked_.load(); }

private:
    HRESULT Click() {
        clicked_.store(true);
        return S_OK;
    }
    std::atomic<long> refs_{1};
    // Atomic, so that a click recorded on one thread can be read on another without a lock.
    std::atomic<bool> clicked_{false};
};

// Asked by the shell while a balloon is up: the balloon stays until Interrupt.
class InterruptQuery final : public IQueryContinue {
public:
    // Keeps a reference to the flag, not a copy, so an Interrupt that comes while the balloon is
    // up is seen at the next poll. The flag must outlive this object.
    explicit InterruptQuery(const std::atomic<bool>& interrupted) : interrupted_(interrupted) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IQueryContinue)) {
            *object = static_cast<IQueryContinue*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs_); }
    // S_FALSE tells the shell to stop waiting and take the balloon down; S_OK lets it stay.
    HRESULT STDMETHODCALLTYPE QueryContinue() override { return interrupted_.load() ? S_FALSE : S_OK; }

private:
    const std::atomic<bool>& interrupted_;
    std::atomic<long> refs_{1};
};

// Interval at which the shell calls QueryContinue, and so roughly the longest delay before an
// Interrupt takes effect.
constexpr DWORD kInterruptPollMs = 250;

// An icon made from RGBA pixels (a 32-bit top-down DIB with its alpha), or null.
::HICON IconFromPixels(const NotificationImage& image) {
    // The limit of 256 also keeps the sizes below small: at most 256 * 256 * 4 = 262144 bytes of
    // pixels.
    if (!image.rgba || image.width <= 0 || image.height <= 0 || image.width > 256 || image.height > 256) return nullptr;
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = image.width;
    // A negative height makes row 0 the top one, matching the order of the source; a positive one
    // would turn the picture upside down.
    header.bV5Height = -image.height;
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    // The masks describe a 32-bit value 0xAARRGGBB, which lies in memory as the bytes B, G, R, A.
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    HBITMAP color = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    ::ReleaseDC(nullptr, screen);
    if (!color || !bits) return nullptr;
    auto* out = static_cast<std::uint8_t*>(bits);
    const std::size_t pixels = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = image.rgba + 4 * i;
        // Swaps red and blue: the source pixel 10, 20, 30, 255 is stored as 30, 20, 10, 255.
        out[4 * i + 0] = p[2];
        out[4 * i + 1] = p[1];
        out[4 * i + 2] = p[0];
        out[4 * i + 3] = p[3];
    }
    // CreateBitmap expects each row padded to 16 bits: a width of 20 takes (20 + 15) / 16 * 2 = 4
    // bytes. The mask is all zero, so it hides nothing and the alpha channel alone decides what is
    // transparent.
    std::vector<std::uint8_t> maskBits(static_cast<std::size_t>((image.width + 15) / 16 * 2) * image.height, 0);
    HBITMAP mask = ::CreateBitmap(image.width, image.height, 1, 1, maskBits.data());
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = color;
    info.hbmMask = mask;
    ::HICON icon = mask ? ::CreateIconIndirect(&info) : nullptr;
    ::DeleteObject(color);
    // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not an icon was
    // made; the caller owns the icon alone.
    if (mask) ::DeleteObject(mask);
    return icon;
}

// Creates the object once and lets it go again. Clicks need IUserNotification2, whose Show takes a
// callback, so its presence decides *clickable, which is left untouched when the result is false.
bool ShellOffersBalloons(bool* clickable) {
    // Declared before the interface pointers are obtained, so that COM is shut down only after
    // they have been released.
    ComApartment com;
    IUserNotification* object = nullptr;
    if (FAILED(::CoCreateInstance(kClsidUserNotification, nullptr, kClsctxAll, kIidUserNotification,
                                  reinterpret_cast<void**>(&object))) ||
        !object)
        return false;
    IUserNotification2* object2 = nullptr;
    *clickable = SUCCEEDED(object->QueryInterface(kIidUserNotification2, reinterpret_cast<void**>(&object2))) && object2;
    if (object2) object2->Release();
    object->Release();
    return true;
}

} // namespace

struct DesktopNotifications::Impl {
    bool clickable = false;
    std::atomic<bool> interrupted{false};
    // Held by Show for as long as its balloon is up, so a second Show waits here for the first to
    // end.
    std::mutex lock; // one balloon at a time
};

DesktopNotifications::DesktopNotifications(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined where Impl is a complete type, which unique_ptr needs to delete it.
DesktopNotifications::~DesktopNotifications() = default;

std::unique_ptr<DesktopNotifications> DesktopNotifications::Open() {
    auto impl = std::make_unique<Impl>();
    if (!ShellOffersBalloons(&impl->clickable)) return nullptr;
    return std::unique_ptr<DesktopNotifications>(new DesktopNotifications(std::move(impl)));
}

bool DesktopNotifications::SupportsActions() const { return impl_->clickable; }

// Takes no lock: Show holds it while the balloon is up, and waiting for it would defeat the
// purpose. The flag stays set, so later balloons are refused as well until Resume.
void DesktopNotifications::Interrupt() { impl_->interrupted.store(true); }
void DesktopNotifications::Resume() { impl_->interrupted.store(false); }

NotificationResult DesktopNotifications::Show(const NotificationRequest& request) {
    NotificationResult result;
    std::lock_guard<std::mutex> guard(impl_->lock);
    // Tested after the lock is taken, so that a call which waited behind another balloon notices
    // an Interrupt made meanwhile.
    if (impl_->interrupted.load()) return result;
    ComApartment com;
    IUserNotification2* balloon = nullptr;
    if (FAILED(::CoCreateInstance(kClsidUserNotification, nullptr, kClsctxAll, kIidUserNotification2,
                                  reinterpret_cast<void**>(&balloon))) ||
        !balloon)
        return result;

    ::HICON icon = IconFromPixels(request.image);
    const std::u16string tip = request.appName;
    balloon->SetIconInfo(icon, win32::W(tip));
    // Without an icon the NIIF_USER flag would have nothing to show, so the balloon then goes
    // without one.
    balloon->SetBalloonInfo(win32::W(request.title), win32::W(request.body), icon ? kBalloonFlags : NIIF_NONE);
    // -1 asks for the system's default, which the shell spells 0.
    const DWORD showTime = request.expireTimeoutMs < 0 ? 0 : static_cast<DWORD>(request.expireTimeoutMs);
    balloon->SetBalloonRetry(showTime, 250, 0);
    ClickSink sink;
    // The shell polls the query only so that Interrupt can end the wait.
    InterruptQuery query(impl_->interrupted);
    // Blocks until the balloon is gone. Without a sink no click can be recorded, so sink.clicked()
    // stays false for a request that is not clickable.
    const HRESULT shown = balloon->Show(&query, kInterruptPollMs, request.clickable ? &sink : nullptr);
    // Released before the icon is destroyed and before ComApartment's destructor runs, as the
    // balloon uses both.
    balloon->Release();
    if (icon) ::DestroyIcon(icon);

    // A recorded click wins over an interruption that arrives at the same time, so the user's
    // action is not lost.
    if (impl_->interrupted.load() && !sink.clicked()) {
        result.outcome = NotificationOutcome::Interrupted;
    } else if (sink.clicked() || (shown == S_OK && request.clickable)) {
        result.outcome = NotificationOutcome::Clicked;
        result.action = "default";
    } else if (SUCCEEDED(shown) || shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
        // Reached for a balloon that ended without a click, a cancelled one included; any other
        // failure leaves the result as it was initialised.
        result.outcome = NotificationOutcome::Closed;
        result.closeReason = 1;
    }
    return result;
}

} // namespace platform
