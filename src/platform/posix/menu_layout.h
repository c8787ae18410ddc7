// The tray menu as com.canonical.dbusmenu lays it out: a tree of nodes with dbusmenu ids and the
// properties each node shows. Pure: made from a menu snapshot, read by the status notifier's bus thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace platform::dbusmenu {

// dbusmenu ids: 0 is the root; a command item has its command id; separators, pop-ups and items whose id
// cannot stand for them (0, at or above the base, or already taken) count from here, in menu order.
inline constexpr std::int32_t kRootId = 0;
inline constexpr std::int32_t kSyntheticIdBase = 0x10000;

struct LayoutNode {
    std::int32_t id = kRootId;
    UINT command = 0;
    bool separator = false;
    bool popup = false;
    bool checked = false;
    bool enabled = true;
    std::string label; // mnemonic-escaped, as dbusmenu wants it
    std::vector<LayoutNode> children;

    bool operator==(const LayoutNode& o) const {
        return id == o.id && command == o.command && separator == o.separator && popup == o.popup &&
               checked == o.checked && enabled == o.enabled && label == o.label && children == o.children;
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

} // namespace platform::dbusmenu
