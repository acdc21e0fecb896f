#pragma once

#include <cstdint>
#include <span>

namespace vemro::hub {

// SipHash with `C` compression and `D` finalisation rounds, keyed by
// (k0, k1), of the bytes. SipHash-1-3 mixes the pairing seeds; the 2-4
// variant is the one with published test vectors.
template <int C, int D>
std::uint64_t sip_hash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);

extern template std::uint64_t sip_hash<1, 3>(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>);
extern template std::uint64_t sip_hash<2, 4>(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>);

}  // namespace vemro::hub
