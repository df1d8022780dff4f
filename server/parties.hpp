#pragma once
// Who a source address is likely to be. An IPv4 address is one party. A customer line holds an IPv6 /64
// at least and often a /56 or a /48, so an IPv6 address counts as its /64, its /56 and its /48, each
// against a limit of its own: one site cannot take more than its network's share by spreading over the
// /64s it holds.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace rendezvous {

// The prefix lengths an IPv6 address is counted at, nearest first.
inline constexpr std::array<unsigned, 3> IPV6_PREFIXES = {64, 56, 48};

// Limits by reach: [0] one address (IPv6: one /64), [1] one /56, [2] one /48.
using ReachLimits = std::array<std::size_t, IPV6_PREFIXES.size()>;

// The texts naming the parties of one source, nearest first: "192.0.2.7", or "2001:db8:1:2::/64",
// "2001:db8:1::/56" and "2001:db8:1::/48". The first is what an address's own budgets count.
using Parties = std::vector<std::string>;

} // namespace rendezvous
