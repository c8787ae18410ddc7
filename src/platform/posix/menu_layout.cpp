#include "platform/posix/menu_layout.h"

#include <set>

#include "platform/text.h"

namespace platform::dbusmenu {

std::string MenuLabel(const std::u16string& text) {
    std::string out;
    for (char c : Utf16ToUtf8(text)) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

namespace {

void AddChildren(LayoutNode& parent, const std::vector<MenuItemSnapshot>& items, std::set<std::int32_t>& used,
                 std::int32_t& next) {
    for (const MenuItemSnapshot& item : items) {
        LayoutNode n;
        n.separator = item.separator();
        n.popup = (item.flags & MF_POPUP) != 0;
        n.checked = item.checked();
        n.enabled = item.enabled();
        n.command = item.id;
        if (!n.separator) n.label = MenuLabel(item.text);
        const bool ownId = !n.separator && !n.popup && item.id >= 1 && item.id < static_cast<UINT>(kSyntheticIdBase) &&
                           used.insert(static_cast<std::int32_t>(item.id)).second;
        n.id = ownId ? static_cast<std::int32_t>(item.id) : next++;
        if (n.popup) AddChildren(n, item.items, used, next);
        parent.children.push_back(std::move(n));
    }
}

} // namespace

LayoutNode BuildLayout(const std::vector<MenuItemSnapshot>& items) {
    LayoutNode root;
    root.popup = true;
    std::set<std::int32_t> used;
    std::int32_t next = kSyntheticIdBase;
    AddChildren(root, items, used, next);
    return root;
}

const LayoutNode* FindNode(const LayoutNode& node, std::int32_t id, bool* reachable) {
    if (node.id == id) {
        if (reachable) *reachable = node.enabled;
        return &node;
    }
    for (const LayoutNode& child : node.children) {
        if (const LayoutNode* found = FindNode(child, id, reachable)) {
            if (reachable) *reachable = *reachable && node.enabled;
            return found;
        }
    }
    return nullptr;
}

void CollectNodes(const LayoutNode& node, std::vector<const LayoutNode*>& out) {
    out.push_back(&node);
    for (const LayoutNode& child : node.children) CollectNodes(child, out);
}

std::vector<Property> NodeProperties(const LayoutNode& n) {
    std::vector<Property> props;
    if (n.id == kRootId) {
        props.push_back({"children-display", 's', "submenu"});
        return props;
    }
    if (n.separator) {
        props.push_back({"type", 's', "separator"});
        return props;
    }
    props.push_back({"label", 's', n.label});
    props.push_back({"enabled", 'b', "", n.enabled ? 1 : 0});
    props.push_back({"visible", 'b', "", 1});
    if (n.popup) props.push_back({"children-display", 's', "submenu"});
    // A menu item carries a check mark only while it is checked; unchecked it looks like any other item.
    if (n.checked) {
        props.push_back({"toggle-type", 's', "checkmark"});
        props.push_back({"toggle-state", 'i', "", 1});
    }
    return props;
}

} // namespace platform::dbusmenu
