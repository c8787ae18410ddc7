// The player module's authenticity check before it is loaded.
#pragma once

#include <string>

// True when the module at `path` carries exactly one signature by an accepted publisher that the system
// trusts. `trustAnchorsFile` names extra trust anchors (and CRLs) besides the system store; empty: none.
bool VerifyPlayerModule(const std::string& path, const std::string& trustAnchorsFile);
