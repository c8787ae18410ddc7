// Stands in for the tray's tooltip refresh until the tray code is part of the build; counts the calls.
#include "pushservice/tray_tooltip_probe.h"

#include <atomic>

#include "app/tray_icon.h"

namespace {
std::atomic<int> g_updates{0};
}

void UpdateTrayTooltip() { ++g_updates; }

void ResetTrayTooltipProbe() { g_updates = 0; }
int TrayTooltipUpdates() { return g_updates; }
