// Sudoku key forms in the Ed25519 group: a master scalar x, its split form
// r, k with r + k = x (mod l), and the public point x·B, all as hex texts.
#pragma once

#include "core/common/errors/error.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane::sudoku {

using Scalar = std::array<uint8_t, 32>;  // little-endian, below the group order
using Point = std::array<uint8_t, 32>;   // compressed encoding

struct KeyPair {
  Scalar Private;
  Point Public;
};

Result<KeyPair> GenerateMasterKey();
// A fresh split of x: the hex of r followed by the hex of k.
Result<std::string> SplitPrivateKey(const Scalar& x);
// The public point of a master (32-byte) or split (64-byte) key text.
Result<Point> RecoverPublicKey(std::string_view keyText);
std::string EncodePoint(const Point& p);
// The generator's pair: the split private key and the public key.
struct KeyPairTexts {
  std::string Private, Public;
};
Result<KeyPairTexts> GenKeyPair();

}  // namespace veltrane::sudoku
