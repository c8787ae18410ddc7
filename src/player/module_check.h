// The player module's authenticity check before it is loaded, on the very bytes that are then loaded.
#pragma once

#include <string>

#include "platform/module.h"

// True when `module` carries exactly one signature by an accepted publisher that the system trusts, with a
// chain that allows code signing. `trustAnchorsFile` names extra trust anchors (and CRLs) besides the system
// store; empty: none. Both trust passes check the bytes of `module` as it was opened.
bool VerifyPlayerModule(const platform::ModuleFile& module, const std::string& trustAnchorsFile);
// The same check of the file at `path`, opened for it alone (the check without a load).
bool VerifyPlayerModule(const std::string& path, const std::string& trustAnchorsFile);

struct PlayerModuleLoad {
    bool authentic = false;             // opened and accepted by the check
    platform::HMODULE module = nullptr; // loaded: null when not authentic or when the loader refused it
};

// Start-up's load of the player module: the file at `path` opened once, checked, and loaded from the bytes
// that were checked, so that a file put in its place after the check is never what runs.
PlayerModuleLoad LoadAuthenticPlayerModule(const std::string& path, const std::string& trustAnchorsFile);
