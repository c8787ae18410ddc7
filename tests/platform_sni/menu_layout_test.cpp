// The tray menu's dbusmenu layout on its own, without a bus: the ids each item gets, the labels, which
// nodes a click may reach, and the properties each kind of node shows.
#include <gtest/gtest.h>

#include <string>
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

} // namespace

// Command items keep their command as id; separators, pop-ups, id 0, ids at or above the synthetic base and
// a second item with a taken id count up from the base, in menu order (pop-up contents included).
TEST(MenuLayout, IdsFollowTheCommandsAndCountUpWhereTheyCannot) {
    const LayoutNode root = BuildLayout({
        Item(32776, u"실행"),
        Separator(),
        Popup(u"최근", {Item(20000, u"a"), Item(20001, u"b"), Item(32776, u"again")}),
        Item(0, u"no id"),
        Item(0x10000, u"at the base"),
        Item(0xFFFF, u"just below"),
    });
    EXPECT_TRUE(root.popup);
    EXPECT_EQ(root.id, kRootId);
    EXPECT_EQ(Ids(root), (std::vector<std::int32_t>{kRootId, 32776, 0x10000, 0x10001, 20000, 20001, 0x10002,
                                                    0x10003, 0x10004, 0xFFFF}));
    // The command stays what the menu said, whatever id the node got.
    const LayoutNode* again = FindNode(root, 0x10002, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->command, 32776u);
    EXPECT_EQ(again->label, "again");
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
    });
    ASSERT_EQ(root.children.size(), 5u);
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
