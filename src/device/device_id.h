// The device identifier: "v1_" + 32 hex digits + "_x64" (+ "@windows"), from the player when it has one,
// else from a per-user GUID in the registry bound to this machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/system_info.h"
#include "player/player_interface.h"

inline constexpr char16_t kSettingsKey[] = u"Software\\HANVEL";
inline constexpr char16_t kGuidValueName[] = u"GUID_QUORPLAYER";
inline constexpr char16_t kGuidHashValueName[] = u"GUID_QUORPLAYER_HASH";

// The player's answer when `player` (may be null) has one, else this machine's own identifier. Thread-safe;
// the process-wide cache of the machine's GUID is filled once.
std::u16string GetDeviceId(IPlayerFunctions* player, bool withPlatform);

std::u16string FormatGuidHex(const platform::GUID& guid);
platform::GUID ParseGuidHex(const std::u16string& text);
std::u16string ComputeMachineBinding(const std::u16string& guidText,
                                     const std::vector<platform::AdapterAddress>& adapters,
                                     std::uint32_t volumeSerial);

// Tests: forget the cached GUID, as a new process would.
void ResetDeviceIdCacheForTests();
