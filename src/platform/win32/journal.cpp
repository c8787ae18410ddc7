// Windows has no journal: the lines go to the debugger's output (a debugger or DebugView shows them, after
// the identifier) and, when the program has a standard error, there too, in the same "<6>text" form as on
// Linux.
#include "platform/journal.h"

#include "platform/text.h"
#include "platform/win32/win32_util.h"

#include <cstdio>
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
            // The local time to the millisecond in front, as on Linux (the debugger stamps its own lines).
            SYSTEMTIME now{};
            ::GetLocalTime(&now);
            char stamp[40];
            std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u ", now.wYear, now.wMonth, now.wDay,
                          now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
            const std::string stamped = stamp + line;
            DWORD written = 0;
            ::WriteFile(err, stamped.data(), static_cast<DWORD>(stamped.size()), &written, nullptr);
        }
    } catch (const std::bad_alloc&) { // out of memory for one line: the line is lost, the caller goes on
    }
}

} // namespace platform
