// Why a push was not shown: one debug line of the diagnostics per dropped push, without its contents.
#pragma once

#include "pushchannel/push_decoder.h"

void ReportDroppedPush(PushDropReason reason);
