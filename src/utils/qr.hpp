#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kv::utils {

// A QR code's modules, row by row from the top, each row from the left.
struct QrMatrix {
  int Size = 0;            // modules per side
  std::vector<bool> Dark;  // Size * Size entries; true for a dark module

  bool At(int row, int col) const {
    return row >= 0 && col >= 0 && row < Size && col < Size &&
           Dark[static_cast<std::size_t>(row) * Size + col];
  }
};

// Light modules around the code on every side, as readers need to find it.
inline constexpr int kQrQuietZone = 4;

// `text` as a QR code in byte mode with error correction level M, in the smallest version
// that holds it. Fails with the encoder's reason ("qrencode: reason").
Result<QrMatrix> EncodeQr(std::string_view text);

// The code drawn for a terminal with its quiet zone: each text line covers two module rows
// with "▀", "▄", "█" or a blank, black on white set by colour codes ("\033[30;47m" at the
// start of each line, "\033[0m" before its line feed), so it reads the same on a dark or a
// light terminal. A last, odd module row is paired with a light one.
std::string RenderQrHalfBlocks(const QrMatrix& qr);

// The columns RenderQrHalfBlocks takes: the code's size plus both quiet zones.
int QrTextWidth(const QrMatrix& qr);

}  // namespace kv::utils
