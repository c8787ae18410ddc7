// The tray icon as a StatusNotifierItem with a com.canonical.dbusmenu menu, on sd-bus.
//
// One thread owns the bus connection (an sd-bus handle is not thread-safe) and does everything on it. The
// shell's observer runs on whichever thread makes a shell call; it only queues what it saw (icon records,
// menu snapshots) for the bus thread and wakes it through an eventfd. The bus thread reaches the program
// only through thread-safe shell and window calls: it reads the icon record, sets the cursor and posts the
// tray callback message or WM_COMMAND, as the desktop shell would.
#include "platform/status_notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/journal_lines.h"
#include "platform/posix/menu_layout.h"
#include "platform/posix/session_bus.h"
#include "platform/shell.h"
#include "platform/text.h"

namespace platform {

namespace {

using namespace dbusmenu;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kUnknownItemError = "com.canonical.dbusmenu.UnknownId";

// The mouse messages of the tray callback.
constexpr LPARAM kLeftDown = 0x0201;
constexpr LPARAM kLeftUp = 0x0202;
constexpr LPARAM kLeftDoubleClick = 0x0203;
constexpr LPARAM kRightDown = 0x0204;
constexpr LPARAM kRightUp = 0x0205;
constexpr LPARAM kMiddleDown = 0x0207;
constexpr LPARAM kMiddleUp = 0x0208;

// The desktop's default double-click time.
constexpr auto kDoubleClickTime = 500ms;
// How long the tray host waits for the program to build its menu before it gets the last one.
constexpr auto kMenuWait = 2000ms;
// A host announces one opening several ways (AboutToShow, GetLayout, the "opened" event): within this
// time after a build the menu is not built again, unless an item was clicked since.
constexpr auto kMenuFresh = 500ms;
constexpr std::uint64_t kNameRequestTimeoutUs = 2'000'000;
// The longest a read of the item's properties waits for the watcher to answer the item's registration.
constexpr auto kHeldReadBound = 3000ms;

// ---- What the shell's observer hands to the bus thread ------------------------------------------------

struct Event {
    // Menu: shown by TrackPopupMenu (the answer to a host's opening); MenuChanged: told by SetNotifyIconMenu.
    enum class Kind { Icon, Menu, MenuChanged };
    Kind kind = Kind::Icon;
    UINT message = 0;
    NOTIFYICONDATA data;
    bool accepted = false;
    HWND owner = 0;
    std::vector<MenuItemSnapshot> items;
};

// Lives as long as anyone holds it, so the eventfd is never written after it was closed.
struct Channel {
    explicit Channel(HWND w) : window(w), wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Channel() {
        if (wakeFd >= 0) close(wakeFd);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void Push(Event event) {
        {
            std::lock_guard<std::mutex> guard(lock);
            events.push_back(std::move(event));
        }
        Wake();
    }
    void RequestStop() {
        stopRequested.store(true);
        Wake();
    }
    void Wake() {
        const std::uint64_t one = 1;
        ssize_t n;
        do {
            n = write(wakeFd, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
    }
    std::deque<Event> Take() {
        std::uint64_t count = 0;
        while (read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> guard(lock);
        std::deque<Event> out;
        out.swap(events);
        return out;
    }

    const HWND window;
    const int wakeFd;
    std::atomic<bool> stopRequested{false};
    std::mutex lock;
    std::deque<Event> events;
};

// Installed in the shell for as long as a presenter runs; never destroyed, because a shell call on another
// thread may still be inside it when the presenter stops. Every call goes on to the observer that was
// installed before it.
class TrayObserver final : public ShellObserver {
public:
    void SetChannel(std::shared_ptr<Channel> channel) {
        std::lock_guard<std::mutex> guard(lock_);
        channel_ = std::move(channel);
    }
    void SetPrevious(ShellObserver* previous) { previous_.store(previous); }
    ShellObserver* Previous() const { return previous_.load(); }

    void OnNotifyIcon(UINT message, const NOTIFYICONDATA& data, bool accepted) override {
        if (ShellObserver* p = previous_.load()) p->OnNotifyIcon(message, data, accepted);
        try {
            if (auto channel = ChannelFor(data.hWnd)) {
                Event e;
                e.kind = Event::Kind::Icon;
                e.message = message;
                e.data = data;
                e.accepted = accepted;
                channel->Push(std::move(e));
            }
        } catch (const std::bad_alloc&) {
            // Out of memory: the tray misses this change, the program goes on.
        }
    }
    std::optional<UINT> OnTrackPopupMenu(const MenuSnapshot& menu) override {
        std::optional<UINT> choice;
        if (ShellObserver* p = previous_.load()) choice = p->OnTrackPopupMenu(menu);
        try {
            if (auto channel = ChannelFor(menu.owner)) {
                Event e;
                e.kind = Event::Kind::Menu;
                e.owner = menu.owner;
                e.items = menu.items;
                channel->Push(std::move(e));
            }
        } catch (const std::bad_alloc&) { // as above: the tray misses this menu
        }
        // The tray host shows the menu itself; what the user picks there arrives later as a menu event.
        return choice;
    }
    void OnNotifyIconMenu(HWND hwnd, UINT id, const MenuSnapshot& menu) override {
        if (ShellObserver* p = previous_.load()) p->OnNotifyIconMenu(hwnd, id, menu);
        try {
            if (auto channel = ChannelFor(hwnd)) {
                Event e;
                e.kind = Event::Kind::MenuChanged;
                e.owner = hwnd;
                e.data.uID = id;
                e.items = menu.items;
                channel->Push(std::move(e));
            }
        } catch (const std::bad_alloc&) { // as above: the tray learns of it at the next opening
        }
    }
    void OnSetForegroundWindow(HWND hwnd) override {
        if (ShellObserver* p = previous_.load()) p->OnSetForegroundWindow(hwnd);
    }
    void OnShellExecute(HWND owner, const std::u16string& verb, const std::u16string& file,
                        const std::u16string& parameters, bool started) override {
        if (ShellObserver* p = previous_.load()) p->OnShellExecute(owner, verb, file, parameters, started);
    }

private:
    std::shared_ptr<Channel> ChannelFor(HWND hwnd) {
        std::lock_guard<std::mutex> guard(lock_);
        if (channel_ && channel_->window == hwnd) return channel_;
        return nullptr;
    }

    std::mutex lock_;
    std::shared_ptr<Channel> channel_;
    std::atomic<ShellObserver*> previous_{nullptr};
};

TrayObserver& TheObserver() {
    static TrayObserver* observer = new TrayObserver;
    return *observer;
}

int AppendVariant(sd_bus_message* m, const Property& p) {
    switch (p.type) {
    case 's': return sd_bus_message_append(m, "v", "s", p.text.c_str());
    case 'b': return sd_bus_message_append(m, "v", "b", p.number);
    default: return sd_bus_message_append(m, "v", "i", p.number);
    }
}

bool Wanted(const std::vector<std::string>& names, const char* name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

int AppendProperties(sd_bus_message* m, const LayoutNode& n, const std::vector<std::string>& names) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const Property& p : NodeProperties(n)) {
        if (r < 0) break;
        if (!Wanted(names, p.name)) continue;
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", p.name);
        if (r >= 0) r = AppendVariant(m, p);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// (ia{sv}av): the node, and its children down to `depth` levels (-1: all).
int AppendLayout(sd_bus_message* m, const LayoutNode& n, int depth, const std::vector<std::string>& names) {
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", n.id);
    if (r >= 0) r = AppendProperties(m, n, names);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    if (depth != 0) {
        for (const LayoutNode& child : n.children) {
            if (r < 0) break;
            r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
            if (r >= 0) r = AppendLayout(m, child, depth < 0 ? -1 : depth - 1, names);
            if (r >= 0) r = sd_bus_message_close_container(m);
        }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

std::vector<std::string> ReadStrings(sd_bus_message* m, int* r) {
    std::vector<std::string> out;
    char** strv = nullptr;
    *r = sd_bus_message_read_strv(m, &strv);
    if (*r < 0 || !strv) return out;
    for (char** s = strv; *s; ++s) {
        out.emplace_back(*s);
        free(*s);
    }
    free(strv);
    return out;
}

std::vector<std::int32_t> ReadIds(sd_bus_message* m, int* r) {
    const void* data = nullptr;
    std::size_t size = 0;
    *r = sd_bus_message_read_array(m, 'i', &data, &size);
    std::vector<std::int32_t> out;
    if (*r < 0 || !data) return out;
    out.resize(size / sizeof(std::int32_t));
    std::memcpy(out.data(), data, out.size() * sizeof(std::int32_t));
    return out;
}

// a(iiay): every image of the icon as ARGB32 in network byte order, smallest first.
int AppendPixmaps(sd_bus_message* m, HICON icon) {
    int r = sd_bus_message_open_container(m, 'a', "(iiay)");
    const IconResource* resource = GetIconResource(icon);
    for (std::size_t i = 0; resource && r >= 0 && i < resource->imageCount; ++i) {
        const IconImage& image = resource->images[i];
        if (!image.rgba || image.width <= 0 || image.height <= 0) continue;
        const std::size_t pixels = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
        std::vector<std::uint8_t> argb(pixels * 4);
        for (std::size_t p = 0; p < pixels; ++p) {
            const std::uint8_t* s = image.rgba + p * 4;
            std::uint8_t* d = argb.data() + p * 4;
            d[0] = s[3];
            d[1] = s[0];
            d[2] = s[1];
            d[3] = s[2];
        }
        r = sd_bus_message_open_container(m, 'r', "iiay");
        if (r >= 0) r = sd_bus_message_append(m, "ii", image.width, image.height);
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', argb.data(), argb.size());
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// The one-colour icon where the tray draws it in its bar's text colour, as it draws its other status icons:
// GNOME Shell's top bar and xfce4-panel (a dark bell on a light panel, a light one on a dark panel).
// Elsewhere the colour icon, which every tray draws as it is, where a one-colour one may be drawn in its
// own dark grey on a dark bar.
bool DesktopRecoloursSymbolicIcons() {
    const char* desktops = getenv("XDG_CURRENT_DESKTOP");
    const std::string list = desktops ? desktops : "";
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        const std::string name = list.substr(start, end - start);
        if (name == "GNOME" || name == "XFCE") return true;
        start = end + 1;
    }
    return false;
}

std::string TrayIconName() {
    std::string name = ProgramIconName();
    if (DesktopRecoloursSymbolicIcons()) name += "-symbolic";
    return name;
}

std::uint64_t MonotonicMicroseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// ---- The presenter (bus thread only) ---------------------------------------------------------------------

class Presenter {
public:
    Presenter(std::shared_ptr<Channel> channel, std::string id) : channel_(std::move(channel)), id_(std::move(id)) {}
    ~Presenter() {
        heldReads_.clear();
        readSlot_.reset();
        registerSlot_.reset();
        hostQuerySlot_.reset();
        hostSignalSlot_.reset();
        matchSlot_.reset();
        menuSlot_.reset();
        itemSlot_.reset();
        bus_.reset();
    }
    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    bool Open();
    void Run();

private:
    struct Item {
        NOTIFYICONDATA record;
        std::string busName;
    };
    struct Pending {
        enum class Kind { AboutToShow, AboutToShowGroup, GetLayout };
        Kind kind = Kind::GetLayout;
        MessagePtr call;
        std::int32_t parent = 0;
        int depth = -1;
        std::vector<std::string> names;
        std::vector<std::int32_t> ids;
        std::uint64_t changesBefore = 0;
    };

    static const sd_bus_vtable kItemVtable[];
    static const sd_bus_vtable kMenuVtable[];

    // Handlers called by sd-bus: they catch everything, nothing may unwind into the library.
    static int ItemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                            void* userdata, sd_bus_error* error);
    static int MenuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                            void* userdata, sd_bus_error* error);
    static int ItemMethod(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int MenuMethod(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int WatcherOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int Registered(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int HostProperty(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int HostSignal(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int ItemRead(sd_bus_message* m, void* userdata, sd_bus_error* error);

    int ItemPropertyValue(const char* property, sd_bus_message* reply);
    int OnItemRead(sd_bus_message* m);
    void AnswerRead(sd_bus_message* m);
    void AnswerHeldReads();
    int OnItemMethod(sd_bus_message* m, sd_bus_error* error);
    int OnMenuMethod(sd_bus_message* m, sd_bus_error* error);
    int OnGetLayout(sd_bus_message* m, sd_bus_error* error);
    int OnGetGroupProperties(sd_bus_message* m);
    int OnGetProperty(sd_bus_message* m, sd_bus_error* error);
    int OnEvent(sd_bus_message* m, sd_bus_error* error);
    int OnEventGroup(sd_bus_message* m);
    int OnAboutToShow(sd_bus_message* m, bool group);
    void OnWatcherAppeared();
    void AskForHost();
    void ReportHost(bool present);

    bool HandleEvent(std::int32_t id, const std::string& event);
    bool MenuIsFresh() const;
    void StartMenuBuild();
    void FinishMenuBuild();
    void ApplyMenu(HWND owner, const std::vector<MenuItemSnapshot>& items);
    void EmitPropertiesUpdated(const LayoutChange& change);
    void Answer(Pending& p);
    int ReplyLayout(sd_bus_message* call, std::int32_t parent, int depth, const std::vector<std::string>& names);

    bool HandleEvents(); // false once asked to stop
    void OnIcon(const Event& e);
    void CreateItem(const NOTIFYICONDATA& record);
    void DropItem();
    bool RequestName(const std::string& name);
    void SendNoReply(const char* destination, const char* path, const char* interface, const char* member,
                     const std::string& argument);
    void EmitItemSignal(const char* member);
    std::optional<NOTIFYICONDATA> CurrentRecord() const;
    void PostMouse(LPARAM mouse) const;
    void Activate(int x, int y);

    BusPtr bus_;
    bool broken_ = false;
    SlotPtr itemSlot_, menuSlot_, matchSlot_, hostSignalSlot_, registerSlot_, hostQuerySlot_, readSlot_;
    // Property reads of the item that came while its registration was unanswered, and how long they wait.
    std::vector<MessagePtr> heldReads_;
    Clock::time_point heldUntil_;
    std::shared_ptr<Channel> channel_;
    const std::string id_;
    const std::string iconName_ = TrayIconName();

    std::optional<Item> item_;
    unsigned serial_ = 0;
    std::optional<Clock::time_point> lastActivate_;

    LayoutNode menu_;
    HWND menuOwner_ = 0;
    std::uint32_t revision_ = 1; // of the layout: the tree of ids
    std::uint64_t changes_ = 0;  // of anything the menu shows
    std::optional<bool> hostPresent_; // as last said in the journal
    std::vector<Pending> pending_;
    bool building_ = false;
    Clock::time_point buildDeadline_;
    std::optional<Clock::time_point> builtAt_;
};

const sd_bus_vtable Presenter::kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", Presenter::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("Id", "s", Presenter::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("Title", "s", Presenter::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("Status", "s", Presenter::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", Presenter::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "s", Presenter::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("IconName", "s", Presenter::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", Presenter::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", Presenter::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", Presenter::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("AttentionIconName", "s", Presenter::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", Presenter::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("AttentionMovieName", "s", Presenter::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", Presenter::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", Presenter::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("Menu", "o", Presenter::ItemProperty, 0, 0),
    SD_BUS_METHOD("ContextMenu", "ii", "", Presenter::ItemMethod, 0),
    SD_BUS_METHOD("Activate", "ii", "", Presenter::ItemMethod, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", Presenter::ItemMethod, 0),
    SD_BUS_METHOD("Scroll", "is", "", Presenter::ItemMethod, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable Presenter::kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", Presenter::MenuProperty, 0, 0),
    SD_BUS_PROPERTY("TextDirection", "s", Presenter::MenuProperty, 0, 0),
    SD_BUS_PROPERTY("Status", "s", Presenter::MenuProperty, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "as", Presenter::MenuProperty, 0, 0),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", Presenter::MenuMethod, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", Presenter::MenuMethod, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", Presenter::MenuMethod, 0),
    SD_BUS_METHOD("Event", "isvu", "", Presenter::MenuMethod, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", Presenter::MenuMethod, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", Presenter::MenuMethod, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", Presenter::MenuMethod, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

bool Presenter::Open() {
    bus_ = OpenSessionBus();
    if (!bus_) return false;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object_vtable(bus_.get(), &slot, kItemPath, kItemInterface, kItemVtable, this) < 0) return false;
    itemSlot_.reset(slot);
    // Runs before the vtable: it holds the reads that come while the item's registration is unanswered.
    if (sd_bus_add_object(bus_.get(), &slot, kItemPath, ItemRead, this) < 0) return false;
    readSlot_.reset(slot);
    if (sd_bus_add_object_vtable(bus_.get(), &slot, kMenuPath, kMenuInterface, kMenuVtable, this) < 0) return false;
    menuSlot_.reset(slot);
    // A watcher that (re)appears has no items: that is the tray host's "taskbar created".
    const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                         "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                             kWatcherName + "'";
    if (sd_bus_add_match_async(bus_.get(), &slot, rule.c_str(), WatcherOwnerChanged, nullptr, this) < 0) return false;
    matchSlot_.reset(slot);
    // A host that comes or goes while the watcher stays.
    const std::string hosts = std::string("type='signal',interface='") + kWatcherName + "',path='" + kWatcherPath + "'";
    if (sd_bus_add_match_async(bus_.get(), &slot, hosts.c_str(), HostSignal, nullptr, this) < 0) return false;
    hostSignalSlot_.reset(slot);
    return true;
}

void Presenter::Run() {
    for (;;) {
        if (!broken_) {
            // Bounded, so that a flood of calls cannot starve the queue of the program's changes.
            for (int i = 0; i < 256; ++i) {
                const int r = sd_bus_process(bus_.get(), nullptr);
                if (r < 0) {
                    // The session bus is gone: nothing more can be shown; wait to be stopped.
                    broken_ = true;
                    pending_.clear();
                    break;
                }
                if (r == 0) break;
            }
        }
        if (!HandleEvents()) break;
        if (building_ && Clock::now() >= buildDeadline_) FinishMenuBuild();
        if (!heldReads_.empty() && Clock::now() >= heldUntil_) AnswerHeldReads();

        pollfd fds[2] = {{channel_->wakeFd, POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        int timeoutMs = -1;
        if (!broken_) {
            const int fd = sd_bus_get_fd(bus_.get());
            const int events = sd_bus_get_events(bus_.get());
            if (fd >= 0 && events >= 0) {
                fds[1] = {fd, static_cast<short>(events), 0};
                count = 2;
            }
            std::uint64_t until = 0;
            if (sd_bus_get_timeout(bus_.get(), &until) >= 0 && until != UINT64_MAX) {
                const std::uint64_t now = MonotonicMicroseconds();
                timeoutMs = until <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60000));
            }
        }
        // The poll also ends at the menu build's deadline and at the held reads' bound.
        const auto wakeBy = [&timeoutMs](Clock::time_point deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            const int ms = left < 0 ? 0 : static_cast<int>(left) + 1;
            timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
        };
        if (building_) wakeBy(buildDeadline_);
        if (!heldReads_.empty()) wakeBy(heldUntil_);
        if (poll(fds, count, timeoutMs) < 0 && errno != EINTR) {
            // Not expected; avoid spinning.
            std::this_thread::sleep_for(10ms);
        }
    }
    if (!broken_) {
        DropItem();
        for (Pending& p : pending_) Answer(p);
        pending_.clear();
        sd_bus_flush(bus_.get());
    }
}

bool Presenter::HandleEvents() {
    for (const Event& e : channel_->Take()) {
        switch (e.kind) {
        case Event::Kind::Icon:
            if (!broken_) OnIcon(e);
            break;
        case Event::Kind::Menu:
            if (!broken_) ApplyMenu(e.owner, e.items);
            break;
        case Event::Kind::MenuChanged:
            // The menu of the item's icon; the program has one.
            if (!broken_ && item_ && item_->record.uID == e.data.uID) ApplyMenu(e.owner, e.items);
            break;
        }
    }
    return !channel_->stopRequested.load();
}

// ---- The item ---------------------------------------------------------------------------------------------

std::optional<NOTIFYICONDATA> Presenter::CurrentRecord() const {
    if (!item_) return std::nullopt;
    return GetNotifyIcon(item_->record.hWnd, item_->record.uID);
}

void Presenter::OnIcon(const Event& e) {
    if (!e.accepted) return;
    const bool same = item_ && item_->record.uID == e.data.uID;
    switch (e.message) {
    case NIM_ADD: {
        if (item_ && !same) return; // one item: the window's first icon
        const auto record = GetNotifyIcon(e.data.hWnd, e.data.uID);
        if (same) DropItem();
        if (record) CreateItem(*record);
        break;
    }
    case NIM_MODIFY: {
        if (!same) return;
        const auto record = GetNotifyIcon(e.data.hWnd, e.data.uID);
        if (!record) return;
        const bool tipChanged = NotifyIconTip(*record) != NotifyIconTip(item_->record);
        const bool iconChanged = record->hIcon != item_->record.hIcon;
        item_->record = *record;
        if (iconChanged) EmitItemSignal("NewIcon");
        // The tooltip shows the icon too.
        if (tipChanged || iconChanged) EmitItemSignal("NewToolTip");
        break;
    }
    case NIM_DELETE:
        if (same) DropItem();
        break;
    default: break;
    }
}

bool Presenter::RequestName(const std::string& name) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_.get(), &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "RequestName") < 0)
        return false;
    MessagePtr call(raw);
    if (sd_bus_message_append(call.get(), "su", name.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */) < 0) return false;
    ErrorGuard err;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call(bus_.get(), call.get(), kNameRequestTimeoutUs, &err.error, &reply) < 0) return false;
    MessagePtr answer(reply);
    std::uint32_t result = 0;
    return sd_bus_message_read(answer.get(), "u", &result) >= 0 && result == 1; // primary owner
}

void Presenter::SendNoReply(const char* destination, const char* path, const char* interface, const char* member,
                            const std::string& argument) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_.get(), &raw, destination, path, interface, member) < 0) return;
    MessagePtr call(raw);
    if (sd_bus_message_append(call.get(), "s", argument.c_str()) < 0) return;
    if (sd_bus_message_set_expect_reply(call.get(), 0) < 0) return;
    sd_bus_send(bus_.get(), call.get(), nullptr);
}

void Presenter::CreateItem(const NOTIFYICONDATA& record) {
    Item item;
    item.record = record;
    item.busName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial_);
    // A name of its own, so that releasing it takes the item off every tray; a connection that cannot
    // have one registers with its unique name.
    if (!RequestName(item.busName)) {
        const char* unique = nullptr;
        if (sd_bus_get_unique_name(bus_.get(), &unique) < 0 || !unique) return;
        item.busName = unique;
    }
    item_ = std::move(item);
    lastActivate_.reset();
    // Without a watcher this fails: the program runs on without a tray until one appears.
    registerSlot_.reset();
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_method_async(bus_.get(), &slot, kWatcherName, kWatcherPath, kWatcherName,
                                 "RegisterStatusNotifierItem", Registered, this, "s", item_->busName.c_str()) >= 0)
        registerSlot_.reset(slot);
}

void Presenter::AskForHost() {
    hostQuerySlot_.reset();
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_method_async(bus_.get(), &slot, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties",
                                 "Get", HostProperty, this, "ss", kWatcherName, "IsStatusNotifierHostRegistered") >= 0)
        hostQuerySlot_.reset(slot);
}

void Presenter::ReportHost(bool present) {
    if (hostPresent_ == present) return;
    // Quiet while all is well: only a tray that is missing, and its coming after that, are said.
    if (present && hostPresent_)
        WriteJournal(JournalEvent::TrayHostCame);
    else if (!present)
        WriteJournal(JournalEvent::TrayHostMissing);
    hostPresent_ = present;
}

void Presenter::DropItem() {
    if (!item_) return;
    const std::string name = item_->busName;
    item_.reset();
    registerSlot_.reset();
    AnswerHeldReads();
    hostQuerySlot_.reset();
    // Hosts that hold the item by its connection see it go passive; the watcher drops it with its name.
    sd_bus_emit_signal(bus_.get(), kItemPath, kItemInterface, "NewStatus", "s", "Passive");
    if (!name.empty() && name[0] != ':')
        SendNoReply("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName", name);
}

void Presenter::EmitItemSignal(const char* member) {
    sd_bus_emit_signal(bus_.get(), kItemPath, kItemInterface, member, "");
}

int Presenter::Registered(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    try {
        auto* self = static_cast<Presenter*>(userdata);
        self->registerSlot_.reset();
        self->AnswerHeldReads();
        // No watcher on the bus, or one that refused the item: nothing shows it.
        if (sd_bus_message_is_method_error(m, nullptr)) self->ReportHost(false);
        else self->AskForHost();
    } catch (...) { // sd-bus's callback: nothing may escape into the library
    }
    return 0;
}

int Presenter::HostProperty(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    try {
        auto* self = static_cast<Presenter*>(userdata);
        self->hostQuerySlot_.reset();
        int registered = 0;
        // A watcher without the property is taken at its word that it has a host.
        if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "v", "b", &registered) < 0)
            registered = 1;
        self->ReportHost(registered != 0);
    } catch (...) { // sd-bus's callback: nothing may escape into the library
    }
    return 0;
}

int Presenter::HostSignal(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    try {
        auto* self = static_cast<Presenter*>(userdata);
        const char* member = sd_bus_message_get_member(m);
        if (!member || !self->item_) return 0;
        if (std::strcmp(member, "StatusNotifierHostRegistered") == 0) self->ReportHost(true);
        else if (std::strcmp(member, "StatusNotifierHostUnregistered") == 0) self->AskForHost();
    } catch (...) { // sd-bus's callback: nothing may escape into the library
    }
    return 0;
}

void Presenter::OnWatcherAppeared() {
    // The new tray holds no icons: ours goes, and every window is told to add its icon again, which
    // registers the new item with this watcher.
    DropItem();
    AnnounceTaskbarCreated();
}

void Presenter::PostMouse(LPARAM mouse) const {
    const auto record = CurrentRecord();
    if (!record || !(record->uFlags & NIF_MESSAGE) || record->uCallbackMessage == 0) return;
    PostMessage(record->hWnd, record->uCallbackMessage, record->uID, mouse);
}

void Presenter::Activate(int x, int y) {
    SetCursorPos(x, y);
    const auto now = Clock::now();
    if (lastActivate_ && now - *lastActivate_ < kDoubleClickTime) {
        // The second click of a double click: the shell's order is down, up, double click, up.
        lastActivate_.reset();
        PostMouse(kLeftDoubleClick);
        PostMouse(kLeftUp);
        return;
    }
    lastActivate_ = now;
    PostMouse(kLeftDown);
    PostMouse(kLeftUp);
}

int Presenter::ItemPropertyValue(const char* property, sd_bus_message* reply) {
    const std::string p = property;
    const HICON icon = item_ ? item_->record.hIcon : 0;
    if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (p == "Id") return sd_bus_message_append(reply, "s", id_.c_str());
    if (p == "Title") return sd_bus_message_append(reply, "s", Utf16ToUtf8(GetWindowTitle(channel_->window)).c_str());
    if (p == "Status") return sd_bus_message_append(reply, "s", item_ ? "Active" : "Passive");
    if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
    if (p == "IconPixmap") return AppendPixmaps(reply, icon);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return AppendPixmaps(reply, 0);
    if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
    if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
    if (p == "ToolTip") {
        const std::string tip = item_ ? Utf16ToUtf8(NotifyIconTip(item_->record)) : std::string();
        int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
        if (r >= 0) r = sd_bus_message_append(reply, "s", "");
        if (r >= 0) r = AppendPixmaps(reply, icon);
        if (r >= 0) r = sd_bus_message_append(reply, "ss", tip.c_str(), "");
        if (r >= 0) r = sd_bus_message_close_container(reply);
        return r;
    }
    // The installed icon by its theme name; the pixmaps stand in where the theme has no such icon.
    if (p == "IconName") return sd_bus_message_append(reply, "s", icon ? iconName_.c_str() : "");
    // IconThemePath, OverlayIconName, AttentionIconName, AttentionMovieName: none.
    return sd_bus_message_append(reply, "s", "");
}

// A host that follows the item by its name (GNOME's AppIndicator extension) starts watching the name and
// reading the properties at once, when the registration comes; the two answers must reach it in that
// order, or it takes the name's appearing for a new owner, forgets the item's id and menu it has just
// read, and drops the item. So a read that comes before the watcher has answered the registration is
// answered after that answer (the watcher asked for the name's owner before answering), and at the
// latest after kHeldReadBound.
int Presenter::OnItemRead(sd_bus_message* m) {
    if (!registerSlot_ || !sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", nullptr)) return 0;
    const char* member = sd_bus_message_get_member(m);
    if (!member || (std::strcmp(member, "Get") != 0 && std::strcmp(member, "GetAll") != 0)) return 0;
    const char* interface = nullptr;
    const int r = sd_bus_message_read(m, "s", &interface);
    const bool ours = r >= 0 && interface &&
                      (std::strcmp(interface, kItemInterface) == 0 || (*interface == 0 && member[3] == 'A'));
    sd_bus_message_rewind(m, 1);
    if (!ours) return 0; // sd-bus answers it as ever
    if (heldReads_.empty()) heldUntil_ = Clock::now() + kHeldReadBound;
    heldReads_.emplace_back(sd_bus_message_ref(m));
    return 1;
}

// The answer sd-bus gives from the item's vtable, for a read it did not see.
void Presenter::AnswerRead(sd_bus_message* m) {
    sd_bus_message_rewind(m, 1);
    const bool all = std::strcmp(sd_bus_message_get_member(m), "GetAll") == 0;
    const char* interface = nullptr;
    const char* wanted = nullptr;
    int r = all ? sd_bus_message_read(m, "s", &interface) : sd_bus_message_read(m, "ss", &interface, &wanted);
    if (r < 0) {
        sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
        return;
    }
    const sd_bus_vtable* found = nullptr;
    for (const sd_bus_vtable* v = kItemVtable; v->type != _SD_BUS_VTABLE_END && !found; ++v)
        if (v->type == _SD_BUS_VTABLE_PROPERTY && (all || std::strcmp(v->x.property.member, wanted) == 0)) found = v;
    if (!all && !found) {
        sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", wanted);
        return;
    }
    sd_bus_message* raw = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &raw)) >= 0) {
        MessagePtr reply(raw);
        auto append = [&](const sd_bus_vtable* v) {
            int q = sd_bus_message_open_container(reply.get(), 'v', v->x.property.signature);
            if (q >= 0) q = ItemPropertyValue(v->x.property.member, reply.get());
            if (q >= 0) q = sd_bus_message_close_container(reply.get());
            return q;
        };
        if (all) {
            r = sd_bus_message_open_container(reply.get(), 'a', "{sv}");
            for (const sd_bus_vtable* v = kItemVtable; r >= 0 && v->type != _SD_BUS_VTABLE_END; ++v) {
                if (v->type != _SD_BUS_VTABLE_PROPERTY) continue;
                r = sd_bus_message_open_container(reply.get(), 'e', "sv");
                if (r >= 0) r = sd_bus_message_append(reply.get(), "s", v->x.property.member);
                if (r >= 0) r = append(v);
                if (r >= 0) r = sd_bus_message_close_container(reply.get());
            }
            if (r >= 0) r = sd_bus_message_close_container(reply.get());
        } else {
            r = append(found);
        }
        if (r >= 0) r = sd_bus_send(bus_.get(), reply.get(), nullptr);
    }
    if (r < 0) sd_bus_reply_method_errno(m, -r, nullptr);
}

void Presenter::AnswerHeldReads() {
    std::vector<MessagePtr> held;
    held.swap(heldReads_);
    for (MessagePtr& m : held) AnswerRead(m.get());
}

int Presenter::OnItemMethod(sd_bus_message* m, sd_bus_error* /*error*/) {
    const std::string member = sd_bus_message_get_member(m);
    if (member == "Scroll") {
        // The tray callback knows no wheel.
        return sd_bus_reply_method_return(m, "");
    }
    std::int32_t x = 0, y = 0;
    const int r = sd_bus_message_read(m, "ii", &x, &y);
    if (r < 0) return r;
    if (member == "Activate") {
        Activate(x, y);
    } else if (member == "SecondaryActivate") {
        SetCursorPos(x, y);
        PostMouse(kMiddleDown);
        PostMouse(kMiddleUp);
    } else if (member == "ContextMenu") {
        // The program answers with its menu (TrackPopupMenu), which becomes the layout.
        SetCursorPos(x, y);
        PostMouse(kRightDown);
        PostMouse(kRightUp);
    }
    return sd_bus_reply_method_return(m, "");
}

// ---- The menu ---------------------------------------------------------------------------------------------

bool Presenter::MenuIsFresh() const { return builtAt_ && Clock::now() - *builtAt_ < kMenuFresh; }

void Presenter::StartMenuBuild() {
    if (building_) return;
    const auto record = CurrentRecord();
    // The program shows its menu for a right button up; the menu it hands to TrackPopupMenu is the layout.
    if (!record || !(record->uFlags & NIF_MESSAGE) || record->uCallbackMessage == 0 ||
        !PostMessage(record->hWnd, record->uCallbackMessage, record->uID, kRightUp)) {
        FinishMenuBuild();
        return;
    }
    building_ = true;
    buildDeadline_ = Clock::now() + kMenuWait;
}

void Presenter::FinishMenuBuild() {
    building_ = false;
    std::vector<Pending> waiting;
    waiting.swap(pending_);
    for (Pending& p : waiting) Answer(p);
}

void Presenter::ApplyMenu(HWND owner, const std::vector<MenuItemSnapshot>& items) {
    LayoutNode fresh = BuildLayout(items);
    menuOwner_ = owner;
    builtAt_ = Clock::now();
    const LayoutChange change = CompareLayouts(menu_, fresh);
    if (!change.empty()) {
        menu_ = std::move(fresh);
        ++changes_;
        // Hosts keep the items they know and read only new ones: a changed label or check state of a kept
        // item reaches them only as its properties; a new tree of ids as a new revision.
        if (!change.items.empty()) EmitPropertiesUpdated(change);
        if (change.structure) {
            ++revision_;
            sd_bus_emit_signal(bus_.get(), kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision_, kRootId);
        }
    }
    FinishMenuBuild();
}

void Presenter::EmitPropertiesUpdated(const LayoutChange& change) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_signal(bus_.get(), &raw, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated") < 0) return;
    MessagePtr signal(raw);
    sd_bus_message* m = signal.get();
    int r = sd_bus_message_open_container(m, 'a', "(ia{sv})");
    for (const LayoutChange::Item& item : change.items) {
        if (r < 0 || item.updated.empty()) continue;
        r = sd_bus_message_open_container(m, 'r', "ia{sv}");
        if (r >= 0) r = sd_bus_message_append(m, "i", item.id);
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
        for (const Property& p : item.updated) {
            if (r < 0) break;
            r = sd_bus_message_open_container(m, 'e', "sv");
            if (r >= 0) r = sd_bus_message_append(m, "s", p.name);
            if (r >= 0) r = AppendVariant(m, p);
            if (r >= 0) r = sd_bus_message_close_container(m);
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(ias)");
    for (const LayoutChange::Item& item : change.items) {
        if (r < 0 || item.removed.empty()) continue;
        r = sd_bus_message_open_container(m, 'r', "ias");
        if (r >= 0) r = sd_bus_message_append(m, "i", item.id);
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
        for (const std::string& name : item.removed) {
            if (r < 0) break;
            r = sd_bus_message_append(m, "s", name.c_str());
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) sd_bus_send(bus_.get(), m, nullptr);
}

int Presenter::ReplyLayout(sd_bus_message* call, std::int32_t parent, int depth, const std::vector<std::string>& names) {
    const LayoutNode* node = FindNode(menu_, parent, nullptr);
    if (!node) return sd_bus_reply_method_errorf(call, kUnknownItemError, "no menu item %d", parent);
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_return(call, &raw);
    if (r < 0) return r;
    MessagePtr reply(raw);
    r = sd_bus_message_append(reply.get(), "u", revision_);
    if (r >= 0) r = AppendLayout(reply.get(), *node, depth, names);
    if (r >= 0) r = sd_bus_send(bus_.get(), reply.get(), nullptr);
    return r;
}

void Presenter::Answer(Pending& p) {
    sd_bus_message* call = p.call.get();
    switch (p.kind) {
    case Pending::Kind::GetLayout:
        if (ReplyLayout(call, p.parent, p.depth, p.names) < 0)
            sd_bus_reply_method_errorf(call, SD_BUS_ERROR_NO_MEMORY, "layout not sent");
        break;
    case Pending::Kind::AboutToShow:
        sd_bus_reply_method_return(call, "b", changes_ != p.changesBefore ? 1 : 0);
        break;
    case Pending::Kind::AboutToShowGroup: {
        std::vector<std::int32_t> updates, errors;
        if (changes_ != p.changesBefore) updates.push_back(kRootId);
        for (std::int32_t id : p.ids)
            if (!FindNode(menu_, id, nullptr)) errors.push_back(id);
        sd_bus_message* raw = nullptr;
        if (sd_bus_message_new_method_return(call, &raw) < 0) break;
        MessagePtr reply(raw);
        if (sd_bus_message_append_array(reply.get(), 'i', updates.data(), updates.size() * sizeof(std::int32_t)) >= 0 &&
            sd_bus_message_append_array(reply.get(), 'i', errors.data(), errors.size() * sizeof(std::int32_t)) >= 0)
            sd_bus_send(bus_.get(), reply.get(), nullptr);
        break;
    }
    }
}

int Presenter::OnGetLayout(sd_bus_message* m, sd_bus_error* /*error*/) {
    std::int32_t parent = 0, depth = -1;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    std::vector<std::string> names = ReadStrings(m, &r);
    if (r < 0) return r;
    if (parent == kRootId && !MenuIsFresh()) {
        Pending p;
        p.kind = Pending::Kind::GetLayout;
        p.call.reset(sd_bus_message_ref(m));
        p.parent = parent;
        p.depth = depth;
        p.names = std::move(names);
        pending_.push_back(std::move(p));
        StartMenuBuild();
        return 1; // answered once the program has built its menu
    }
    return ReplyLayout(m, parent, depth, names);
}

int Presenter::OnAboutToShow(sd_bus_message* m, bool group) {
    Pending p;
    p.kind = group ? Pending::Kind::AboutToShowGroup : Pending::Kind::AboutToShow;
    p.call.reset(sd_bus_message_ref(m));
    p.changesBefore = changes_;
    bool opensRoot = false;
    int r;
    if (group) {
        p.ids = ReadIds(m, &r);
        if (r < 0) return r;
        opensRoot = std::find(p.ids.begin(), p.ids.end(), kRootId) != p.ids.end();
    } else {
        std::int32_t id = 0;
        r = sd_bus_message_read(m, "i", &id);
        if (r < 0) return r;
        if (id != kRootId && !FindNode(menu_, id, nullptr))
            return sd_bus_reply_method_errorf(m, kUnknownItemError, "no menu item %d", id);
        opensRoot = id == kRootId;
    }
    // Opening the menu is the right button up of the program's tray; a pop-up inside it needs nothing new.
    if (!opensRoot) {
        Answer(p);
        return 1;
    }
    pending_.push_back(std::move(p));
    StartMenuBuild();
    return 1;
}

bool Presenter::HandleEvent(std::int32_t id, const std::string& event) {
    bool reachable = false;
    const LayoutNode* node = FindNode(menu_, id, &reachable);
    if (!node) return false;
    if (event == "clicked") {
        if (node->id != kRootId && !node->separator && !node->popup && reachable && menuOwner_) {
            // As a real menu does after it closes on the chosen item.
            PostMessage(menuOwner_, WM_COMMAND, node->command, 0);
            builtAt_.reset(); // the command may change what the next menu shows
        }
    } else if (event == "opened" && id == kRootId && !MenuIsFresh()) {
        StartMenuBuild();
    }
    return true;
}

int Presenter::OnEvent(sd_bus_message* m, sd_bus_error* /*error*/) {
    std::int32_t id = 0;
    const char* event = nullptr;
    std::uint32_t timestamp = 0;
    int r = sd_bus_message_read(m, "is", &id, &event);
    if (r >= 0) r = sd_bus_message_skip(m, "v");
    if (r >= 0) r = sd_bus_message_read(m, "u", &timestamp);
    if (r < 0) return r;
    if (!HandleEvent(id, event ? event : "")) return sd_bus_reply_method_errorf(m, kUnknownItemError, "no menu item %d", id);
    return sd_bus_reply_method_return(m, "");
}

int Presenter::OnEventGroup(sd_bus_message* m) {
    std::vector<std::int32_t> errors;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    while (r >= 0) {
        r = sd_bus_message_enter_container(m, 'r', "isvu");
        if (r <= 0) break;
        std::int32_t id = 0;
        const char* event = nullptr;
        std::uint32_t timestamp = 0;
        r = sd_bus_message_read(m, "is", &id, &event);
        if (r >= 0) r = sd_bus_message_skip(m, "v");
        if (r >= 0) r = sd_bus_message_read(m, "u", &timestamp);
        if (r >= 0) r = sd_bus_message_exit_container(m);
        if (r < 0) break;
        if (!HandleEvent(id, event ? event : "")) errors.push_back(id);
    }
    if (r < 0) return r;
    sd_bus_message_exit_container(m);
    sd_bus_message* raw = nullptr;
    r = sd_bus_message_new_method_return(m, &raw);
    if (r < 0) return r;
    MessagePtr reply(raw);
    r = sd_bus_message_append_array(reply.get(), 'i', errors.data(), errors.size() * sizeof(std::int32_t));
    if (r >= 0) r = sd_bus_send(bus_.get(), reply.get(), nullptr);
    return r;
}

int Presenter::OnGetGroupProperties(sd_bus_message* m) {
    int r;
    const std::vector<std::int32_t> ids = ReadIds(m, &r);
    if (r < 0) return r;
    const std::vector<std::string> names = ReadStrings(m, &r);
    if (r < 0) return r;
    std::vector<const LayoutNode*> nodes;
    if (ids.empty()) {
        CollectNodes(menu_, nodes);
    } else {
        for (std::int32_t id : ids)
            if (const LayoutNode* n = FindNode(menu_, id, nullptr)) nodes.push_back(n);
    }
    sd_bus_message* raw = nullptr;
    r = sd_bus_message_new_method_return(m, &raw);
    if (r < 0) return r;
    MessagePtr reply(raw);
    r = sd_bus_message_open_container(reply.get(), 'a', "(ia{sv})");
    for (const LayoutNode* n : nodes) {
        if (r < 0) break;
        r = sd_bus_message_open_container(reply.get(), 'r', "ia{sv}");
        if (r >= 0) r = sd_bus_message_append(reply.get(), "i", n->id);
        if (r >= 0) r = AppendProperties(reply.get(), *n, names);
        if (r >= 0) r = sd_bus_message_close_container(reply.get());
    }
    if (r >= 0) r = sd_bus_message_close_container(reply.get());
    if (r >= 0) r = sd_bus_send(bus_.get(), reply.get(), nullptr);
    return r;
}

int Presenter::OnGetProperty(sd_bus_message* m, sd_bus_error* /*error*/) {
    std::int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    const LayoutNode* node = FindNode(menu_, id, nullptr);
    if (!node) return sd_bus_reply_method_errorf(m, kUnknownItemError, "no menu item %d", id);
    for (const Property& p : NodeProperties(*node)) {
        if (std::strcmp(p.name, name ? name : "") != 0) continue;
        sd_bus_message* raw = nullptr;
        r = sd_bus_message_new_method_return(m, &raw);
        if (r < 0) return r;
        MessagePtr reply(raw);
        r = AppendVariant(reply.get(), p);
        if (r >= 0) r = sd_bus_send(bus_.get(), reply.get(), nullptr);
        return r;
    }
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no property %s", id, name);
}

int Presenter::OnMenuMethod(sd_bus_message* m, sd_bus_error* error) {
    const std::string member = sd_bus_message_get_member(m);
    if (member == "GetLayout") return OnGetLayout(m, error);
    if (member == "GetGroupProperties") return OnGetGroupProperties(m);
    if (member == "GetProperty") return OnGetProperty(m, error);
    if (member == "Event") return OnEvent(m, error);
    if (member == "EventGroup") return OnEventGroup(m);
    if (member == "AboutToShow") return OnAboutToShow(m, false);
    if (member == "AboutToShowGroup") return OnAboutToShow(m, true);
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "unknown method %s", member.c_str());
}

// ---- sd-bus entry points --------------------------------------------------------------------------------

int Presenter::ItemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                            void* userdata, sd_bus_error* /*error*/) {
    try {
        return static_cast<Presenter*>(userdata)->ItemPropertyValue(property, reply);
    } catch (...) { // sd-bus's callback: nothing may escape into the library
        return -ENOMEM;
    }
}

int Presenter::MenuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                            void* /*userdata*/, sd_bus_error* /*error*/) {
    if (std::strcmp(property, "Version") == 0) return sd_bus_message_append(reply, "u", 3u);
    if (std::strcmp(property, "TextDirection") == 0) return sd_bus_message_append(reply, "s", "ltr");
    if (std::strcmp(property, "Status") == 0) return sd_bus_message_append(reply, "s", "normal");
    return sd_bus_message_append(reply, "as", 0); // IconThemePath
}

int Presenter::ItemRead(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    try {
        return static_cast<Presenter*>(userdata)->OnItemRead(m);
    } catch (...) { // sd-bus's callback: nothing may escape into the library
        return 0;
    }
}

int Presenter::ItemMethod(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    try {
        return static_cast<Presenter*>(userdata)->OnItemMethod(m, error);
    } catch (...) { // sd-bus's callback: nothing may escape into the library
        return -ENOMEM;
    }
}

int Presenter::MenuMethod(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    try {
        return static_cast<Presenter*>(userdata)->OnMenuMethod(m, error);
    } catch (...) { // sd-bus's callback: nothing may escape into the library
        return -ENOMEM;
    }
}

int Presenter::WatcherOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    try {
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
        auto* self = static_cast<Presenter*>(userdata);
        if (name && std::strcmp(name, kWatcherName) == 0) {
            if (newOwner && *newOwner) self->OnWatcherAppeared();
            else if (self->item_) self->ReportHost(false);
        }
    } catch (...) { // sd-bus's callback: nothing may escape into the library
    }
    return 0;
}

// ---- Start and stop ---------------------------------------------------------------------------------------

struct Running {
    std::thread thread;
    std::shared_ptr<Channel> channel;
};

std::mutex g_runningLock;
Running* g_running = nullptr; // guarded by g_runningLock

void RunPresenter(std::shared_ptr<Channel> channel, std::string id, std::promise<bool> opened) {
    try {
        Presenter presenter(channel, std::move(id));
        const bool ok = presenter.Open();
        opened.set_value(ok);
        if (ok) presenter.Run();
    } catch (...) { // the presenter thread's top: nothing may leave it
        try {
            opened.set_value(false);
        } catch (const std::future_error&) { // a promise already kept stays kept
        }
    }
}

} // namespace

bool StartStatusNotifier(HWND window, const std::u16string& id) {
    try {
        std::lock_guard<std::mutex> guard(g_runningLock);
        if (g_running || !IsWindow(window)) return false;
        auto channel = std::make_shared<Channel>(window);
        if (channel->wakeFd < 0) return false;

        std::promise<bool> opened;
        std::future<bool> result = opened.get_future();
        std::thread thread(RunPresenter, channel, Utf16ToUtf8(id), std::move(opened));
        if (!result.get()) {
            thread.join();
            return false;
        }

        // The icon the window already has comes first; every later change follows through the observer.
        for (const NOTIFYICONDATA& record : GetNotifyIcons()) {
            if (record.hWnd != window) continue;
            Event e;
            e.kind = Event::Kind::Icon;
            e.message = NIM_ADD;
            e.data = record;
            e.accepted = true;
            channel->Push(std::move(e));
        }
        TrayObserver& observer = TheObserver();
        observer.SetChannel(channel);
        ShellObserver* previous = SetShellObserver(&observer);
        if (previous != &observer) observer.SetPrevious(previous);

        g_running = new Running{std::move(thread), std::move(channel)};
        return true;
    } catch (const std::system_error&) { // no thread for the presenter: no tray
        return false;
    }
}

void StopStatusNotifier() {
    std::lock_guard<std::mutex> guard(g_runningLock);
    if (!g_running) return;
    TrayObserver& observer = TheObserver();
    observer.SetChannel(nullptr);
    ShellObserver* current = SetShellObserver(observer.Previous());
    if (current != &observer) {
        // Someone installed an observer after ours and will put ours back: stay in the chain, forwarding only.
        SetShellObserver(current);
    } else {
        observer.SetPrevious(nullptr);
    }
    g_running->channel->RequestStop();
    if (g_running->thread.joinable()) g_running->thread.join();
    delete g_running;
    g_running = nullptr;
}

} // namespace platform
