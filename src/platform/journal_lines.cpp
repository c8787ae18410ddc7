/*
 * Turns a journal event into its finished line. The event's number picks a row of a constant
 * table, the row's text is copied with the caller's details put into its "{}" places, and the
 * result goes to the journal at the row's priority. The table is never written after its constant
 * set-up, so these functions share no changing state and need no lock of their own.
 */
#include "platform/journal_lines.h"

namespace platform {

namespace {

using P = JournalPriority;
using E = JournalEvent;

// In the order of the enumeration.
const JournalLine kLines[] = {
    {E::Started, P::Info, "started, version {}"},
    {E::AlreadyRunning, P::Info, "already running"},
    {E::NoSse2, P::Warning, "the processor has no SSE2"},
    {E::WindowNotCreated, P::Warning, "the main window could not be created"},
    {E::Exiting, P::Info, "exiting with code {}"},
    {E::PlayerModuleLoaded, P::Info, "player module loaded"},
    {E::PlayerModuleNotFound, P::Warning, "player module not found"},
    {E::PlayerModuleUnsigned, P::Warning, "player module refused: no accepted signature"},
    {E::PlayerModuleRefusedByLoader, P::Warning, "player module refused by the loader"},
    {E::PlayerModuleWithoutEntry, P::Warning, "player module without GetPlayerFunctions"},
    {E::PlayerModuleWithoutInterface, P::Warning, "player module gave no interface"},
    {E::BrokerConnected, P::Info, "push broker connected"},
    {E::BrokerConnectionLost, P::Info, "push broker connection lost"},
    {E::BrokerDisconnected, P::Info, "push broker disconnected"},
    {E::BrokerClientNotCreated, P::Warning, "push broker client not created, MQTT code {}"},
    {E::BrokerConnectFailed, P::Warning, "push broker connect failed, MQTT code {}"},
    {E::BrokerRenewed, P::Info, "push broker connection renewed after a push over the size limit"},
    {E::BrokerRenewalAtNextCheck, P::Info, "push over the size limit: the connection is renewed at the next check"},
    {E::PushClientRegistered, P::Info, "push client registered"},
    {E::PushClientLoggedOut, P::Info, "push client logged out"},
    {E::ExchangeFailedWithError, P::Warning, "{} failed: error 0x{}, detail {}"},
    {E::ExchangeFailedWithStatus, P::Warning, "{} failed: HTTP status {}"},
    // The same answer where it is no fault: a new device's first update, the release of one that never
    // registered in the session.
    {E::ExchangeAnsweredAsExpected, P::Info, "{} failed: HTTP status {}"},
    {E::TrayHostMissing, P::Warning,
     "no tray host is registered: the tray icon cannot be shown; the program goes on without it"},
    {E::TrayHostCame, P::Info, "a tray host is registered: the tray icon is shown"},
    {E::NotificationServerMissing, P::Warning, "no notification server answers"},
    {E::NotificationServerBack, P::Info, "a notification server answers again"},
    {E::NotificationReaderNotStarted, P::Warning, "notification connection reader not started"},
    {E::SettingsFileDamaged, P::Warning, "settings file refused as damaged; set aside"},
    {E::SettingsFileNotSetAside, P::Warning, "settings file refused as damaged; not set aside, errno {}"},
    {E::SettingsFileUnreadable, P::Warning, "settings file unreadable, error {}"},
    {E::PushDroppedTooLarge, P::Debug, "push dropped: too large"},
    {E::PushDroppedBadJson, P::Debug, "push dropped: bad JSON"},
    {E::PushDroppedMissingKind, P::Debug, "push dropped: push type missing"},
    {E::PushDroppedVersionBound, P::Debug, "push dropped: version bound"},
    {E::PushDroppedDuplicateId, P::Debug, "push dropped: duplicate id"},
    {E::PushDroppedNothingToShow, P::Debug, "push dropped: nothing to show"},
};
constexpr std::size_t kLineCount = sizeof kLines / sizeof kLines[0];
// Compares the row count with the last event's number plus one, so a forgotten row stops the
// build. Two swapped rows would still compile; their order has to be kept by hand. An event added
// after the last one must also be named here.
static_assert(kLineCount == static_cast<std::size_t>(E::PushDroppedNothingToShow) + 1, "one line per event");

} // namespace

JournalLineTable JournalLines() { return {kLines, kLineCount}; }

// The event's number is the index, with no search and no range check: the argument must be a named
// event, and each row must stand at its own event's position.
const JournalLine& JournalLineOf(JournalEvent event) { return kLines[static_cast<std::size_t>(event)]; }

std::string JournalText(JournalEvent event, std::initializer_list<std::string_view> details) {
    const std::string_view text = JournalLineOf(event).text;
    std::string out;
    // Room for short details such as numbers; longer ones just make the string grow.
    out.reserve(text.size() + 16);
    auto detail = details.begin();
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only an adjacent "{}" is a place for a detail; a lone brace is copied as it is. "{}
        // failed: HTTP status {}" with "update" and "404" gives "update failed: HTTP status 404";
        // details beyond the last place are ignored. Inserted text is not scanned again, so a "{}"
        // inside a detail stays.
        if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}') {
            if (detail != details.end()) out.append(*detail++);
            // Steps over the '}', as the loop's own increment passes only one character.
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Out of memory for the text ends the program, as everywhere but at the calls that mirror Windows ones.
void WriteJournal(JournalEvent event, std::initializer_list<std::string_view> details) noexcept {
    // The priority as first argument selects the overload from journal.h, so this does not call
    // itself. The temporary string outlives the call that views it.
    WriteJournal(JournalLineOf(event).priority, JournalText(event, details));
}

} // namespace platform
