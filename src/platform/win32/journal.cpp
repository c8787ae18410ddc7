// Windows has no journal: the lines go to the debugger's output (a debugger or DebugView shows them, after
// the identifier) and, when the program has a standard error, there too, in the same "<6>text" form as on
// Linux.
#include "platform/journal.h"

#include "platform/text.h"
#include "platform/win32/win32_util.h"

#include <new>
#include <string>

#include "platform/win32/unmacro.h"

namespace platform {

void WriteJournal(JournalPriority priority, std::string_view message) noexcept {
    try {
        std::string line = "<" + std::to_string(static_cast<int>(priority)) + ">" + std::string(message);
        for (char& c : line) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        line += "\n";
        const std::u16string debugText = Utf8ToUtf16(std::string(kJournalIdentifier) + ": " + line);
        ::OutputDebugStringW(win32::W(debugText));
        const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
        if (err && err != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            ::WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        }
    } catch (const std::bad_alloc&) { // out of memory for one line: the line is lost, the caller goes on
    }
}

} // namespace platform
