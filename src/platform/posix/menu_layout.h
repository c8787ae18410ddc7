// The tray menu as com.canonical.dbusmenu lays it out: a tree of nodes with dbusmenu ids and the
// properties each node shows. Pure: made from a menu snapshot, read by the status notifier's bus thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace platform::dbusmenu {

// dbusmenu ids. A host keeps what it read of an item by its id (some read an item's properties only when
// its id is new), so an item keeps its id for as long as it is in the menu:
// - 0 is the root;
// - an item with application data (SetMenuItemData: what it stands for, such as one notification) has
//   kDataIdBase plus its data, whatever its position or command;
// - any other command item has its command id;
// - a separator has kSeparatorIdBit over the id of the item before it (the pop-up's own id for the first);
// - pop-ups and items whose id cannot stand for them (command 0, at or above kSyntheticIdBase, or taken)
//   count up from kSyntheticIdBase in menu order.
inline constexpr std::int32_t kRootId = 0;
inline constexpr std::int32_t kSyntheticIdBase = 0x10000;
inline constexpr std::int32_t kDataIdBase = 0x100000;
inline constexpr std::uint32_t kDataIdSpan = 0x10000000; // data beyond it wraps round
inline constexpr std::int32_t kSeparatorIdBit = 0x40000000;

struct LayoutNode {
    std::int32_t id = kRootId;
    UINT command = 0;
    bool separator = false;
    bool popup = false;
    bool checked = false;
    bool toggle = false; // a check item, checked or not
    bool enabled = true;
    std::string label; // mnemonic-escaped, as dbusmenu wants it
    std::vector<LayoutNode> children;

    bool operator==(const LayoutNode& o) const {
        return id == o.id && command == o.command && separator == o.separator && popup == o.popup &&
               checked == o.checked && toggle == o.toggle && enabled == o.enabled && label == o.label && children == o.children;
    }
    bool operator!=(const LayoutNode& o) const { return !(*this == o); }
};

// Menu texts are shown as they are: an underscore would otherwise mark a mnemonic.
std::string MenuLabel(const std::u16string& text);

// The root (a pop-up with id 0) over the snapshot's items.
LayoutNode BuildLayout(const std::vector<MenuItemSnapshot>& items);

// The node with this id, and (when reachable is not null) whether it and every pop-up on the way to it
// are enabled; null when there is none.
const LayoutNode* FindNode(const LayoutNode& node, std::int32_t id, bool* reachable);

// Every node of the tree, the node itself first, in menu order.
void CollectNodes(const LayoutNode& node, std::vector<const LayoutNode*>& out);

// One dbusmenu property of a node.
struct Property {
    const char* name;
    char type; // 's', 'b' or 'i'
    std::string text;
    int number = 0;
};

// The properties that the node shows, in the order they are sent.
std::vector<Property> NodeProperties(const LayoutNode& n);

// What a host that holds the layout `before` must be told to show `after`.
struct LayoutChange {
    // The tree of ids differs (an item came, went or moved): LayoutUpdated with a new revision.
    bool structure = false;
    // Items in both whose properties changed (ItemsPropertiesUpdated): the changed or new properties, and
    // the names of those the item no longer has.
    struct Item {
        std::int32_t id = 0;
        std::vector<Property> updated;
        std::vector<std::string> removed;
    };
    std::vector<Item> items;

    bool empty() const { return !structure && items.empty(); }
};
LayoutChange CompareLayouts(const LayoutNode& before, const LayoutNode& after);

} // namespace platform::dbusmenu
