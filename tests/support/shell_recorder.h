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

inline std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace qntest
