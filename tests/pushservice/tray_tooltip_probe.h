// Counts the tooltip refreshes the code under test asks for.
#pragma once

void ResetTrayTooltipProbe();
int TrayTooltipUpdates();
