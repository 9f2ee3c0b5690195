// A QR code encoder for the pairing code shown in the console: the text goes in byte mode at
// error-correction level M into the smallest version (1 to 40) that holds it, with the mask
// that scores lowest under the standard penalty rules. The result is the square of modules;
// drawing it is the caller's business.
//
//   auto qr = core::EncodeQR("quilo://pair?code=...");
//   if (!qr) return core::Fail(qr.error());  // the text is longer than kQRMaxBytes
//   for (int r = 0; r < qr->Size; ++r) ... qr->Dark(r, c) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quilo::core {

// The most bytes a symbol of level M can carry in byte mode (version 40).
inline constexpr size_t kQRMaxBytes = 2331;

struct QRCode {
  int Version = 0;               // 1 to 40
  int Size = 0;                  // modules per side: 4 * Version + 17
  int Mask = 0;                  // 0 to 7
  std::vector<uint8_t> Modules;  // row by row, 1 for a dark module

  // Whether the module at (row, col) is dark; positions outside the symbol are light.
  bool Dark(int row, int col) const {
    return row >= 0 && col >= 0 && row < Size && col < Size && Modules[row * Size + col];
  }
};

// Encodes text (any bytes) as a QR symbol of level M. Fails for text longer than kQRMaxBytes.
Result<QRCode> EncodeQR(std::string_view text);

// EncodeQR with a given mask (0 to 7) instead of the best one.
Result<QRCode> encodeQRMasked(std::string_view text, int mask);

// The penalty score of a symbol by the four rules (runs, 2x2 blocks, finder-like patterns,
// balance of dark and light); the mask with the lowest score is chosen.
int qrPenalty(const QRCode& qr);

}  // namespace quilo::core
