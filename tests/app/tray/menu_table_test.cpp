// The tray menu's table against the two resources that hold menu 129: the built-in one of the Linux build
// (res/menu_129.cpp) and the Windows resource script (res/QuorNotify64.rc.in). Each must hold the table's
// items in the table's order, with its ids and texts, and nothing else.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app/tray_menu.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

// "id:text", or "---" for a separator.
using Items = std::vector<std::string>;

// Gives the table the same string form that both resources are read into, so one vector comparison
// checks ids, texts, order and count together. A separator is known by its id 0, and its label
// does not enter the comparison.
Items FromTable() {
    Items out;
    for (const TrayMenuItem& item : TrayMenu())
        out.push_back(item.id == 0 ? "---" : std::to_string(item.id) + ":" + platform::Utf16ToUtf8(item.label));
    return out;
}

TEST(TrayMenuTable, EveryCommandHasItsWorkAndEverySeparatorNone) {
    for (const TrayMenuItem& item : TrayMenu()) {
        SCOPED_TRACE(item.id);
        EXPECT_EQ(item.run == nullptr, item.id == 0);
        if (item.id == 0) EXPECT_TRUE(item.displayLabel == nullptr && item.checked == nullptr);
    }
    EXPECT_FALSE(RunTrayCommand(0)) << "a separator runs nothing";
    EXPECT_FALSE(RunTrayCommand(IDM_RECENT_FIRST)) << "the recent items are not the table's";
}

TEST(TrayMenuTable, TheBuiltInMenuResourceHoldsTheTable) {
    const platform::MenuResource* menu = platform::FindMenuResource(IDR_TRAY_MENU);
    ASSERT_NE(menu, nullptr);
    // The resource has a single entry at its top level, the popup, and the items to compare lie
    // one level below it.
    ASSERT_EQ(menu->itemCount, 1u);
    const platform::MenuTemplateItem& popup = menu->items[0];
    EXPECT_TRUE(popup.flags & platform::MF_POPUP);
    EXPECT_EQ(platform::Utf16ToUtf8(popup.text), "Alert");
    Items got;
    for (std::size_t i = 0; i < popup.itemCount; ++i) {
        const platform::MenuTemplateItem& item = popup.items[i];
        got.push_back((item.flags & platform::MF_SEPARATOR) ? "---"
                                                             : std::to_string(item.id) + ":" + platform::Utf16ToUtf8(item.text));
    }
    EXPECT_EQ(got, FromTable());
}

TEST(TrayMenuTable, TheWindowsResourceScriptHoldsTheTable) {
    const std::optional<std::string> script = qntest::ReadFile(qntest::SourceDir() + "/res/QuorNotify64.rc.in");
    ASSERT_TRUE(script);
    // Each search starts where the one before it ended, so a popup or END that stands earlier in
    // the script is not picked up.
    const std::size_t start = script->find(std::to_string(IDR_TRAY_MENU) + " MENU");
    ASSERT_NE(start, std::string::npos);
    const std::size_t popup = script->find("POPUP \"Alert\"", start);
    ASSERT_NE(popup, std::string::npos);
    // The body stops at the first END after the popup line, so the items must stand directly in
    // that block and no text in it may contain END.
    const std::size_t end = script->find("END", popup);
    ASSERT_NE(end, std::string::npos);
    const std::string body = script->substr(popup, end - popup);
    Items got;
    // Group 1 is either the word SEPARATOR or the whole quoted text with its id; groups 2 and 3,
    // the text and the number, match only for a command.
    const std::regex item(R"re(MENUITEM\s+(SEPARATOR|"([^"]*)"\s*,\s*(\d+)))re");
    for (auto m = std::sregex_iterator(body.begin(), body.end(), item); m != std::sregex_iterator(); ++m)
        got.push_back((*m)[1] == "SEPARATOR" ? "---" : (*m)[3].str() + ":" + (*m)[2].str());
    EXPECT_EQ(got, FromTable());
}

} // namespace
