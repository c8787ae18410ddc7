// The player module's authenticity check before it is loaded, on the very bytes that are then loaded.
#pragma once

#include <optional>
#include <string>

#include "platform/module.h"

// True when `module` carries exactly one signature by an accepted publisher that the system trusts, with a
// chain that allows code signing. `trustAnchorsFile` names extra trust anchors (and CRLs) besides the system
// store; empty: none. Both trust passes check the bytes of `module` as it was opened.
bool VerifyPlayerModule(const platform::ModuleFile& module, const std::string& trustAnchorsFile);
// The same check of the file at `path`, opened for it alone (the check without a load).
bool VerifyPlayerModule(const std::string& path, const std::string& trustAnchorsFile);

// Why start-up did not load the player module.
enum class PlayerModuleError {
    NotFound,        // no file at the path
    NotAccepted,     // the file could not be read or carries no accepted signature
    RefusedByLoader, // accepted, but the system's loader refused it
};
// "not found", "refused: no accepted signature", "refused by the loader": the words that follow "player
// module " in the journal.
std::string PlayerModuleErrorText(PlayerModuleError error);

// Start-up's load of the player module: the file at `path` opened once, checked, and loaded from the bytes
// that were checked, so that a file put in its place after the check is never what runs. Nothing when
// loaded (*module set), else why not (*module null).
std::optional<PlayerModuleError> LoadAuthenticPlayerModule(const std::string& path, const std::string& trustAnchorsFile,
                                                           platform::HMODULE* module);
