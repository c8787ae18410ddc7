/*
 * Translates a drop reason into its journal event and writes that single event, with the reason as
 * the only input.
 */
#include "pushchannel/push_drop.h"

#include "platform/journal_lines.h"

namespace {

platform::JournalEvent DropEvent(PushDropReason reason) {
    using platform::JournalEvent;
    switch (reason) {
    case PushDropReason::TooLarge: return JournalEvent::PushDroppedTooLarge;
    case PushDropReason::BadJson: return JournalEvent::PushDroppedBadJson;
    case PushDropReason::MissingKind: return JournalEvent::PushDroppedMissingKind;
    case PushDropReason::VersionBound: return JournalEvent::PushDroppedVersionBound;
    case PushDropReason::DuplicateId: return JournalEvent::PushDroppedDuplicateId;
    // Leaves the switch for the final return, which also covers a value matching no case, so every
    // path yields an event.
    case PushDropReason::NothingToShow: break;
    }
    return JournalEvent::PushDroppedNothingToShow;
}

} // namespace

void ReportDroppedPush(PushDropReason reason) {
    platform::WriteJournal(DropEvent(reason));
}
