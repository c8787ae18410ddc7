#include "pushchannel/push_drop.h"

#include "platform/journal.h"

namespace {

const char* DropText(PushDropReason reason) {
    switch (reason) {
    case PushDropReason::TooLarge: return "push dropped: too large";
    case PushDropReason::BadJson: return "push dropped: bad JSON";
    case PushDropReason::MissingKind: return "push dropped: push type missing";
    case PushDropReason::VersionBound: return "push dropped: version bound";
    case PushDropReason::DuplicateId: return "push dropped: duplicate id";
    case PushDropReason::NothingToShow: return "push dropped: nothing to show";
    }
    return "push dropped";
}

} // namespace

void ReportDroppedPush(PushDropReason reason) {
    platform::WriteJournal(platform::JournalPriority::Debug, DropText(reason));
}
