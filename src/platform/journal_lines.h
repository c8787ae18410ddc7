// The program's journal lines, in one table: every event that leaves a line, its priority and its text.
// A text's "{}" stands for a detail that the writer supplies (a number, an exchange's name), in order; no
// detail is ever what a push carries, a header block, a user agent or an account name. The README's
// table of the lines and the end-to-end test's expected lines are checked against this one.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/journal.h"

namespace platform {

enum class JournalEvent {
    Started,
    AlreadyRunning,
    NoSse2,
    WindowNotCreated,
    Exiting,
    PlayerModuleLoaded,
    PlayerModuleNotFound,
    PlayerModuleUnsigned,
    PlayerModuleRefusedByLoader,
    PlayerModuleWithoutEntry,
    PlayerModuleWithoutInterface,
    BrokerConnected,
    BrokerConnectionLost,
    BrokerDisconnected,
    BrokerClientNotCreated,
    BrokerConnectFailed,
    BrokerRenewed,
    BrokerRenewalAtNextCheck,
    PushClientRegistered,
    PushClientLoggedOut,
    ExchangeFailedWithError,
    ExchangeFailedWithStatus,
    ExchangeAnsweredAsExpected,
    TrayHostMissing,
    TrayHostCame,
    NotificationServerMissing,
    NotificationServerBack,
    NotificationReaderNotStarted,
    SettingsFileDamaged,
    SettingsFileNotSetAside,
    SettingsFileUnreadable,
    PushDroppedTooLarge,
    PushDroppedBadJson,
    PushDroppedMissingKind,
    PushDroppedVersionBound,
    PushDroppedDuplicateId,
    PushDroppedNothingToShow,
};

struct JournalLine {
    JournalEvent event;
    JournalPriority priority;
    const char* text; // "{}" for each detail
};

struct JournalLineTable {
    const JournalLine* lines;
    std::size_t count;
    const JournalLine* begin() const { return lines; }
    const JournalLine* end() const { return lines + count; }
};
JournalLineTable JournalLines();

const JournalLine& JournalLineOf(JournalEvent event);
// The event's text with its details in place of the "{}"s, in order (a missing one leaves nothing).
std::string JournalText(JournalEvent event, std::initializer_list<std::string_view> details = {});
// Writes the event's line at its priority.
void WriteJournal(JournalEvent event, std::initializer_list<std::string_view> details = {}) noexcept;

} // namespace platform
