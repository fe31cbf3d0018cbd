#include "utils/qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "platform/fs.hpp"

namespace kv::utils {
namespace {

constexpr std::string_view kColours = "\033[30;47m";
constexpr std::string_view kReset = "\033[0m";

}  // namespace

Result<QrMatrix> EncodeQr(std::string_view text) {
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) {
    return Error{"qrencode: " + (errno != 0 ? platform::ErrnoText(errno) : std::string("failed"))};
  }
  QrMatrix qr;
  qr.Size = code->width;
  qr.Dark.resize(static_cast<std::size_t>(qr.Size) * qr.Size);
  for (std::size_t i = 0; i < qr.Dark.size(); ++i) qr.Dark[i] = (code->data[i] & 1) != 0;
  return qr;
}

int QrTextWidth(const QrMatrix& qr) { return qr.Size + 2 * kQrQuietZone; }

std::string RenderQrHalfBlocks(const QrMatrix& qr) {
  // A dark module is drawn in the foreground colour (black), a light one shows the background
  // (white): the two halves of a cell are the module rows above and below its middle.
  const int first = -kQrQuietZone;
  const int last = qr.Size + kQrQuietZone;  // one past the last row and column
  std::string out;
  for (int row = first; row < last; row += 2) {
    out += kColours;
    for (int col = first; col < last; ++col) {
      const bool top = qr.At(row, col);
      const bool bottom = qr.At(row + 1, col);
      if (top && bottom) {
        out += "█";
      } else if (top) {
        out += "▀";
      } else if (bottom) {
        out += "▄";
      } else {
        out += ' ';
      }
    }
    out += kReset;
    out += '\n';
  }
  return out;
}

}  // namespace kv::utils
