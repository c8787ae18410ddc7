// The tray menu's dbusmenu layout on its own, without a bus: the ids each item gets, the labels, which
// nodes a click may reach, and the properties each kind of node shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/menu_layout.h"
#include "platform/shell.h"

using namespace platform;
using namespace platform::dbusmenu;

namespace {

MenuItemSnapshot Item(UINT id, std::u16string text, UINT flags = MF_STRING) {
    MenuItemSnapshot item;
    item.flags = flags;
    item.id = id;
    item.text = std::move(text);
    return item;
}

MenuItemSnapshot Separator() { return Item(0, u"", MF_SEPARATOR); }

MenuItemSnapshot Popup(std::u16string text, std::vector<MenuItemSnapshot> items, UINT flags = MF_POPUP) {
    MenuItemSnapshot popup = Item(0, std::move(text), flags);
    popup.items = std::move(items);
    return popup;
}

std::vector<std::int32_t> Ids(const LayoutNode& root) {
    std::vector<const LayoutNode*> nodes;
    CollectNodes(root, nodes);
    std::vector<std::int32_t> ids;
    for (const LayoutNode* n : nodes) ids.push_back(n->id);
    return ids;
}

// "name=value" for each property, in the order they are sent.
std::vector<std::string> Described(const LayoutNode& n) {
    std::vector<std::string> out;
    for (const Property& p : NodeProperties(n))
        out.push_back(std::string(p.name) + "=" + (p.type == 's' ? p.text : std::to_string(p.number)));
    return out;
}

MenuItemSnapshot WithData(MenuItemSnapshot item, std::uintptr_t data) {
    item.data = data;
    return item;
}

MenuItemSnapshot CheckItem(UINT id, std::u16string text, bool checked) {
    MenuItemSnapshot item = Item(id, std::move(text), checked ? MF_CHECKED : MF_STRING);
    item.checkItem = true;
    return item;
}

// The tray menu as the program builds it: the recent notifications (command by position, data by serial)
// and a separator above the six items of the resource.
std::vector<MenuItemSnapshot> TrayMenu(const std::vector<std::pair<std::uint64_t, std::u16string>>& recent,
                                       const std::u16string& login, bool sound) {
    std::vector<MenuItemSnapshot> items;
    for (std::size_t p = 0; p < recent.size(); ++p)
        items.push_back(WithData(Item(20000 + static_cast<UINT>(p), recent[p].second), recent[p].first));
    if (!recent.empty()) items.push_back(Separator());
    for (MenuItemSnapshot item : {Item(32776, u"실행"), Item(32774, login), Separator(), CheckItem(32778, u"소리", sound),
                                  Separator(), Item(32772, u"종료")})
        items.push_back(std::move(item));
    return items;
}

} // namespace

// Command items keep their command as id and items with data their data above kDataIdBase; a separator
// takes the id of the item before it (or of its pop-up) with kSeparatorIdBit; pop-ups, id 0, ids at or
// above the synthetic base and ids already taken count up from the base, in menu order.
TEST(MenuLayout, IdsFollowWhatTheItemsStandFor) {
    const LayoutNode root = BuildLayout({
        Separator(),
        Item(32776, u"실행"),
        Separator(),
        Separator(),
        Popup(u"최근", {Separator(), Item(20000, u"a"), Item(20001, u"b"), Item(32776, u"again")}),
        Item(0, u"no id"),
        Item(0x10000, u"at the base"),
        Item(0xFFFF, u"just below"),
        WithData(Item(20002, u"with data"), 7),
        Separator(),
        WithData(Item(20003, u"wrapping data"), kDataIdSpan + 9),
        WithData(Item(20004, u"the same data again"), 7),
    });
    EXPECT_TRUE(root.popup);
    EXPECT_EQ(root.id, kRootId);
    const std::int32_t s = kSeparatorIdBit;
    EXPECT_EQ(Ids(root), (std::vector<std::int32_t>{kRootId, s, 32776, s | 32776, 0x10000, 0x10001, s | 0x10001, 20000,
                                                    20001, 0x10002, 0x10003, 0x10004, 0xFFFF, kDataIdBase + 7,
                                                    s | (kDataIdBase + 7), kDataIdBase + 9, 0x10005}));
    // The command stays what the menu said, whatever id the node got.
    const LayoutNode* again = FindNode(root, 0x10002, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->command, 32776u);
    EXPECT_EQ(again->label, "again");
    const LayoutNode* data = FindNode(root, kDataIdBase + 7, nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->command, 20002u);
}

// A host that keeps the menu by id learns every change from what CompareLayouts gives: the ids of the
// program's tray menu stay with their items through pushes, and property changes of kept items are just
// those properties.
TEST(MenuLayout, ChangesAreTheNewTreeOrJustTheChangedProperties) {
    struct Step {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::u16string>> recent;
        std::u16string login;
        bool sound;
        bool structure;
        std::vector<std::string> updated; // "id name=value"
        std::vector<std::string> removed; // "id name"
    };
    const Step steps[] = {
        {"the same menu", {}, u"로그인", true, false, {}, {}},
        {"sound off: its state alone", {}, u"로그인", false, false, {"32778 toggle-state=0"}, {}},
        {"logged in: the label alone", {}, u"로그아웃(abc)", false, false, {"32774 label=로그아웃(abc)"}, {}},
        {"a push: a new tree", {{1, u"a - 1"}}, u"로그아웃(abc)", false, true, {}, {}},
        {"a second push below it", {{1, u"a - 1"}, {2, u"b - 2"}}, u"로그아웃(abc)", false, true, {}, {}},
        {"the oldest gives way: a new tree, no entry relabelled", {{2, u"b - 2"}, {3, u"c - 3"}}, u"로그아웃(abc)",
         false, true, {}, {}},
        {"sound on and logged out at once", {{2, u"b - 2"}, {3, u"c - 3"}}, u"로그인", true, false,
         {"32774 label=로그인", "32778 toggle-state=1"}, {}},
    };
    LayoutNode before = BuildLayout(TrayMenu({}, u"로그인", true));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const LayoutNode after = BuildLayout(TrayMenu(step.recent, step.login, step.sound));
        const LayoutChange change = CompareLayouts(before, after);
        EXPECT_EQ(change.structure, step.structure);
        std::vector<std::string> updated, removed;
        for (const LayoutChange::Item& item : change.items) {
            for (const Property& p : item.updated)
                updated.push_back(std::to_string(item.id) + " " + p.name + "=" +
                                  (p.type == 's' ? p.text : std::to_string(p.number)));
            for (const std::string& name : item.removed) removed.push_back(std::to_string(item.id) + " " + name);
        }
        EXPECT_EQ(updated, step.updated);
        EXPECT_EQ(removed, step.removed);
        EXPECT_EQ(change.empty(), !step.structure && step.updated.empty());
        // Every recent entry is named by its notification, the separator below them by the newest.
        for (std::size_t p = 0; p < step.recent.size(); ++p) {
            const LayoutNode& entry = after.children[p];
            EXPECT_EQ(entry.id, kDataIdBase + static_cast<std::int32_t>(step.recent[p].first));
            EXPECT_EQ(entry.command, 20000u + p) << "the command stays the position";
        }
        if (!step.recent.empty())
            EXPECT_EQ(after.children[step.recent.size()].id, kSeparatorIdBit | after.children[step.recent.size() - 1].id);
        before = after;
    }
    // A property that an item no longer has is named as removed.
    const LayoutChange gone =
        CompareLayouts(BuildLayout({Item(5, u"x", MF_CHECKED)}), BuildLayout({Item(5, u"x")}));
    ASSERT_EQ(gone.items.size(), 1u);
    EXPECT_FALSE(gone.structure);
    EXPECT_TRUE(gone.items[0].updated.empty());
    EXPECT_EQ(gone.items[0].removed, (std::vector<std::string>{"toggle-type", "toggle-state"}));
}

TEST(MenuLayout, LabelsAreUtf8WithUnderscoresShownAsThemselves) {
    EXPECT_EQ(MenuLabel(u"알림 시 소리 출력"), u8"알림 시 소리 출력");
    EXPECT_EQ(MenuLabel(u"a_b__c_"), "a__b____c__");
    EXPECT_EQ(MenuLabel(u""), "");
    const LayoutNode root = BuildLayout({Item(1, u"_x"), Separator()});
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[0].label, "__x");
    EXPECT_EQ(root.children[1].label, ""); // a separator has no label
}

// A node is reachable only while it and every pop-up above it are enabled.
TEST(MenuLayout, ReachableOnlyThroughEnabledPopups) {
    const LayoutNode root = BuildLayout({
        Item(1, u"on"),
        Item(2, u"off", MF_GRAYED),
        Popup(u"open", {Item(3, u"inside")}),
        Popup(u"shut", {Item(4, u"inside shut"), Popup(u"deeper", {Item(5, u"deepest")})}, MF_POPUP | MF_DISABLED),
    });
    struct Case {
        std::int32_t id;
        bool found;
        bool reachable;
    };
    for (const Case& c : {Case{kRootId, true, true}, Case{1, true, true}, Case{2, true, false}, Case{3, true, true},
                          Case{4, true, false}, Case{5, true, false}, Case{6, false, false}}) {
        bool reachable = !c.reachable; // overwritten when found
        const LayoutNode* node = FindNode(root, c.id, &reachable);
        EXPECT_EQ(node != nullptr, c.found) << c.id;
        if (node) {
            EXPECT_EQ(node->id, c.id);
            EXPECT_EQ(reachable, c.reachable) << c.id;
        }
        EXPECT_EQ(FindNode(root, c.id, nullptr) != nullptr, c.found) << c.id;
    }
}

TEST(MenuLayout, EachKindOfNodeShowsItsProperties) {
    const LayoutNode root = BuildLayout({
        Item(1, u"plain"),
        Item(2, u"checked", MF_CHECKED),
        Item(3, u"grey", MF_GRAYED | MF_CHECKED),
        Separator(),
        Popup(u"sub", {Item(4, u"x")}),
        CheckItem(5, u"unchecked check item", false),
    });
    ASSERT_EQ(root.children.size(), 6u);
    EXPECT_EQ(Described(root), (std::vector<std::string>{"children-display=submenu"}));
    EXPECT_EQ(Described(root.children[0]), (std::vector<std::string>{"label=plain", "enabled=1", "visible=1"}));
    EXPECT_EQ(Described(root.children[1]),
              (std::vector<std::string>{"label=checked", "enabled=1", "visible=1", "toggle-type=checkmark",
                                        "toggle-state=1"}));
    EXPECT_EQ(Described(root.children[2]),
              (std::vector<std::string>{"label=grey", "enabled=0", "visible=1", "toggle-type=checkmark",
                                        "toggle-state=1"}));
    EXPECT_EQ(Described(root.children[3]), (std::vector<std::string>{"type=separator"}));
    EXPECT_EQ(Described(root.children[4]),
              (std::vector<std::string>{"label=sub", "enabled=1", "visible=1", "children-display=submenu"}));
    EXPECT_EQ(Described(root.children[5]),
              (std::vector<std::string>{"label=unchecked check item", "enabled=1", "visible=1", "toggle-type=checkmark",
                                        "toggle-state=0"}));
}

// The bus thread sends LayoutUpdated only when a new snapshot lays out differently: any change of a
// nested item's text, state or order makes a different layout, the same menu the same one.
TEST(MenuLayout, TheSameMenuLaysOutTheSameAndAnyChangeDiffers) {
    const auto menu = [](std::u16string recent, UINT soundFlags) {
        return std::vector<MenuItemSnapshot>{Item(32776, u"실행"), Popup(u"최근", {Item(20000, std::move(recent))}),
                                             Item(32778, u"소리", soundFlags)};
    };
    const LayoutNode base = BuildLayout(menu(u"a", MF_CHECKED));
    EXPECT_EQ(BuildLayout(menu(u"a", MF_CHECKED)), base);
    EXPECT_NE(BuildLayout(menu(u"b", MF_CHECKED)), base);
    EXPECT_NE(BuildLayout(menu(u"a", MF_STRING)), base);
    EXPECT_NE(BuildLayout(menu(u"a", MF_CHECKED | MF_GRAYED)), base);
    std::vector<MenuItemSnapshot> swapped = menu(u"a", MF_CHECKED);
    std::swap(swapped[0], swapped[2]);
    EXPECT_NE(BuildLayout(swapped), base);
}
