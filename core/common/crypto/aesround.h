// One AES encryption round (SubBytes, ShiftRows, MixColumns, then the round
// key) without the AES instructions, for the AES-round ciphers (Deoxys,
// AEGIS) on CPUs that lack them; and whether this CPU has them.
#pragma once

#include <cstdint>

namespace veltrane::crypto::aesround {

// s = round(s) ^ k, 16 bytes in AES's byte order.
void Portable(uint8_t s[16], const uint8_t k[16]);
// AES-NI and SSSE3.
bool CpuHasAesNi();

}  // namespace veltrane::crypto::aesround
