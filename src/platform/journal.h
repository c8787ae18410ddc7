// Diagnostics for a person who asks why the program did something: one short line a call, with a syslog
// priority, under the identifier "QuorNotify64".
//
// Where the lines go is decided once, at the first line:
// - to the systemd journal (sd-journal), when standard error is a journal stream: the service manager
//   connected it and names it in JOURNAL_STREAM ("device:inode" of the stream), as it does for a user unit
//   and for the programs of a desktop session that it starts; also when standard error is closed or is
//   /dev/null, so that the lines are not lost;
// - otherwise to standard error (a terminal, a pipe, the session's log file), one write a line, with the
//   priority in front as sd-daemon writes it ("<6>started"), a form that journald also reads.
// A journal that cannot be reached leaves the line to standard error.
//
// Callers write fixed English texts and numbers only: never what a push carries, a header block, a user
// agent or an account name.
#pragma once

#include <string_view>

namespace platform {

// The syslog priorities that the program uses.
enum class JournalPriority { Error = 3, Warning = 4, Info = 6, Debug = 7 };

inline constexpr char kJournalIdentifier[] = "QuorNotify64";

// Writes one line (a line break inside it becomes a space). Thread-safe; never throws.
void WriteJournal(JournalPriority priority, std::string_view message) noexcept;

} // namespace platform
