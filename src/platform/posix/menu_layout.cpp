/*
 * Turns menu snapshots into a tree of nodes with ids, and works out what differs between two such
 * trees. BuildLayout takes ids from the items' own content where it can, so that an item tends to
 * keep its id when the menu is built again. CompareLayouts depends on this: it pairs old and new
 * nodes by id alone and compares the properties that NodeProperties derives for each.
 */
#include "platform/posix/menu_layout.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <set>

#include "platform/text.h"

namespace platform::dbusmenu {

// A menu host reads a single '_' as the mark of an access key, so "a_b" is sent as "a__b". Going
// byte by byte is fine in UTF-8, where '_' never occurs inside a longer character.
std::string MenuLabel(const std::u16string& text) {
    std::string out;
    for (char c : Utf16ToUtf8(text)) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

namespace {

// One instance serves the whole tree, submenus included, so that an id is unique across all
// levels.
struct IdSpace {
    std::set<std::int32_t> used;
    std::int32_t next = kSyntheticIdBase;

    // `wanted` when it is free, else the next synthetic id.
    std::int32_t Take(std::optional<std::int32_t> wanted) {
        // Of two items that want the same id, the first in walk order gets it and the second falls
        // through to a synthetic one.
        if (wanted && used.insert(*wanted).second) return *wanted;
        while (!used.insert(next).second) ++next;
        return next++;
    }
};

std::optional<std::int32_t> WantedId(const MenuItemSnapshot& item, std::int32_t before) {
    // A separator borrows the id before it, its parent's when it comes first. After item 5 it
    // wants kSeparatorIdBit | 5; a second one right behind it works out the same value and gets a
    // synthetic id instead.
    if (item.separator()) return kSeparatorIdBit | before;
    // Popups are numbered in walk order, so one added early in the menu can shift the ids of those
    // after it.
    if (item.flags & MF_POPUP) return std::nullopt;
    if (item.data != 0) return kDataIdBase + static_cast<std::int32_t>(item.data % kDataIdSpan);
    // The upper bound keeps plain command ids out of the range that synthetic ids start from.
    if (item.id >= 1 && item.id < static_cast<UINT>(kSyntheticIdBase)) return static_cast<std::int32_t>(item.id);
    return std::nullopt;
}

void AddChildren(LayoutNode& parent, const std::vector<MenuItemSnapshot>& items, IdSpace& ids) {
    std::int32_t before = parent.id;
    for (const MenuItemSnapshot& item : items) {
        LayoutNode n;
        n.separator = item.separator();
        n.popup = (item.flags & MF_POPUP) != 0;
        n.checked = item.checked();
        // An item that is checked counts as a toggle even without checkItem; it stops being one
        // when it is unchecked.
        n.toggle = !n.separator && !n.popup && (item.checkItem || item.checked());
        n.enabled = item.enabled();
        n.command = item.id;
        if (!n.separator) n.label = MenuLabel(item.text);
        // The id has to be settled before the descent, because a separator at the head of the
        // submenu derives its own from it.
        n.id = ids.Take(WantedId(item, before));
        before = n.id;
        if (n.popup) AddChildren(n, item.items, ids);
        parent.children.push_back(std::move(n));
    }
}

// The tree of ids alone.
bool SameStructure(const LayoutNode& a, const LayoutNode& b) {
    // Children are compared by position, so the same items in another order count as a changed
    // structure.
    if (a.id != b.id || a.children.size() != b.children.size()) return false;
    for (std::size_t i = 0; i < a.children.size(); ++i)
        if (!SameStructure(a.children[i], b.children[i])) return false;
    return true;
}

bool SameValue(const Property& a, const Property& b) {
    return a.type == b.type && a.text == b.text && a.number == b.number;
}

} // namespace

LayoutNode BuildLayout(const std::vector<MenuItemSnapshot>& items) {
    LayoutNode root;
    root.popup = true;
    IdSpace ids;
    // Reserved before any item is added, so that none can be given the root's id.
    ids.used.insert(kRootId);
    AddChildren(root, items, ids);
    return root;
}

const LayoutNode* FindNode(const LayoutNode& node, std::int32_t id, bool* reachable) {
    if (node.id == id) {
        if (reachable) *reachable = node.enabled;
        return &node;
    }
    for (const LayoutNode& child : node.children) {
        if (const LayoutNode* found = FindNode(child, id, reachable)) {
            // The flag is combined on the way back up: an enabled item inside a disabled submenu
            // is found, but not reachable. When nothing is found, the flag is left untouched.
            if (reachable) *reachable = *reachable && node.enabled;
            return found;
        }
    }
    return nullptr;
}

// Parents come before their children. The pointers lead into the tree itself, so it must outlive
// them and stay unchanged.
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
    // A check item says so checked or not, so that switching it is a change of its state alone.
    if (n.toggle) {
        props.push_back({"toggle-type", 's', "checkmark"});
        props.push_back({"toggle-state", 'i', "", n.checked ? 1 : 0});
    }
    return props;
}

LayoutChange CompareLayouts(const LayoutNode& before, const LayoutNode& after) {
    LayoutChange change;
    change.structure = !SameStructure(before, after);
    std::vector<const LayoutNode*> old, now;
    CollectNodes(before, old);
    CollectNodes(after, now);
    std::map<std::int32_t, const LayoutNode*> byId;
    for (const LayoutNode* n : old) byId.emplace(n->id, n);
    for (const LayoutNode* n : now) {
        const auto it = byId.find(n->id);
        if (it == byId.end()) continue; // a new item: a host reads all of it
        const std::vector<Property> was = NodeProperties(*it->second), is = NodeProperties(*n);
        LayoutChange::Item item;
        item.id = n->id;
        for (const Property& p : is) {
            const auto same = std::find_if(was.begin(), was.end(), [&](const Property& q) {
                return std::string_view(q.name) == p.name;
            });
            // When a check item is switched on, only toggle-state differs (0 to 1), so it alone is
            // reported.
            if (same == was.end() || !SameValue(*same, p)) item.updated.push_back(p);
        }
        // A property can vanish while the id stays: an item that is no longer a toggle loses
        // toggle-type and toggle-state.
        for (const Property& p : was) {
            const bool kept = std::any_of(is.begin(), is.end(), [&](const Property& q) {
                return std::string_view(q.name) == p.name;
            });
            if (!kept) item.removed.emplace_back(p.name);
        }
        if (!item.updated.empty() || !item.removed.empty()) change.items.push_back(std::move(item));
    }
    return change;
}

} // namespace platform::dbusmenu
