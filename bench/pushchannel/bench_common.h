// Small helpers shared by the push channel benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

std::uint64_t NowNs();
// Value at fraction q (0..1) of the sorted samples.
double Percentile(std::vector<double> samples, double q);
// Resident set size of this process, in KiB.
long ResidentKb();
// A push payload of about `bytes` bytes, shaped like the service's announcements.
// With `bounds`, the message carries a player and a system version bound (each costs a call into the
// player or the system per message).
std::string TypicalPayload(std::uint64_t messageId, std::size_t bytes = 500, bool bounds = true);

} // namespace bench
