// Why a push was not shown: one debug line of the diagnostics per dropped push, without its contents.
#pragma once

enum class PushDropReason {
    TooLarge,      // the payload is over its size limit
    BadJson,       // not JSON text, or its root is not an object
    MissingKind,   // no push type, or no object of that name
    VersionBound,  // a version bound excludes this player or system
    DuplicateId,   // an id at or below the last one shown
    NothingToShow, // no title, text or image
};

void ReportDroppedPush(PushDropReason reason);
