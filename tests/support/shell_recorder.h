// Records what the program asks of the shell (tray icon records, menus shown or told of, foreground windows, programs
// started) while the object lives, and chooses a menu command when the test sets one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace qntest {

class ShellRecorder : public platform::ShellObserver {
public:
    ShellRecorder() : previous_(platform::SetShellObserver(this)) {}
    ~ShellRecorder() override { platform::SetShellObserver(previous_); }
    ShellRecorder(const ShellRecorder&) = delete;
    ShellRecorder& operator=(const ShellRecorder&) = delete;

    void OnNotifyIcon(platform::UINT message, const platform::NOTIFYICONDATA& data, bool accepted) override {
        icons.push_back({message, data, accepted});
    }
    std::optional<platform::UINT> OnTrackPopupMenu(const platform::MenuSnapshot& menu) override {
        menus.push_back(menu);
        return choice;
    }
    void OnNotifyIconMenu(platform::HWND hwnd, platform::UINT id, const platform::MenuSnapshot& menu) override {
        (void)hwnd, (void)id;
        iconMenus.push_back(menu);
    }
    void OnSetForegroundWindow(platform::HWND hwnd) override { foreground.push_back(hwnd); }
    void OnShellExecute(platform::HWND owner, const std::u16string& verb, const std::u16string& file,
                        const std::u16string& parameters, bool started) override {
        executed.push_back({owner, verb, file, parameters, started});
    }
    void Clear() {
        icons.clear();
        menus.clear();
        iconMenus.clear();
        foreground.clear();
        executed.clear();
    }

    struct IconCall {
        platform::UINT message;
        platform::NOTIFYICONDATA data;
        bool accepted;
    };
    struct Executed {
        platform::HWND owner;
        std::u16string verb, file, parameters;
        bool started;
    };
    std::vector<IconCall> icons;
    std::vector<platform::MenuSnapshot> menus;
    std::vector<platform::MenuSnapshot> iconMenus; // told by SetNotifyIconMenu
    std::vector<platform::HWND> foreground;
    std::vector<Executed> executed;
    std::optional<platform::UINT> choice; // the command chosen from every menu shown

private:
    platform::ShellObserver* previous_;
};

// The tray menu as the tests write it down: "id:text", "---" for a separator, "[x]" in front of a checked
// item. kSix: the six items below the recent notifications, as the menu resource has them.
inline const std::vector<std::string> kSix = {u8"32776:쿼르플레이어 실행", u8"32774:로그인", "---",
                                              u8"32778:알림 시 소리 출력", "---", u8"32772:종료"};

// The six with the login item's text as the program sets it and the sound item checked or not.
inline std::vector<std::string> SixWith(const std::string& login, bool sound) {
    std::vector<std::string> items = kSix;
    items[1] = "32774:" + login;
    if (sound) items[3] = "[x]" + items[3];
    return items;
}

inline std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace qntest
