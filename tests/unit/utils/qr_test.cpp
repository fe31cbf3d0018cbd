#include "utils/qr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::utils {
namespace {

const std::string kLink =
    "http://192.168.1.5:9999/?key=0123456789abcdef0123456789abcdef0123456789abcdef";

// True when the 7x7 finder pattern (a dark ring, a light ring, a dark 3x3 centre) has its
// top-left module at (row, col).
bool finderAt(const QrMatrix& qr, int row, int col) {
  for (int r = 0; r < 7; ++r) {
    for (int c = 0; c < 7; ++c) {
      const int ring = std::min(std::min(r, c), std::min(6 - r, 6 - c));
      const bool dark = ring != 1;
      if (qr.At(row + r, col + c) != dark) return false;
    }
  }
  return true;
}

TEST(EncodeQrTest, ModulesAsTheEncoderLaysThemOut) {
  auto qr = EncodeQr(kLink);
  ASSERT_TRUE(qr.ok()) << qr.error().message;
  ASSERT_GE(qr->Size, 21);
  EXPECT_EQ((qr->Size - 17) % 4, 0);
  EXPECT_EQ(qr->Dark.size(), static_cast<std::size_t>(qr->Size) * qr->Size);
  // The three finder patterns sit in the top-left, top-right and bottom-left corners only.
  EXPECT_TRUE(finderAt(*qr, 0, 0));
  EXPECT_TRUE(finderAt(*qr, 0, qr->Size - 7));
  EXPECT_TRUE(finderAt(*qr, qr->Size - 7, 0));
  EXPECT_FALSE(finderAt(*qr, qr->Size - 7, qr->Size - 7));
  // The timing patterns alternate, dark first, between the finders.
  for (int i = 8; i < qr->Size - 8; ++i) {
    EXPECT_EQ(qr->At(6, i), i % 2 == 0) << i;
    EXPECT_EQ(qr->At(i, 6), i % 2 == 0) << i;
  }
  // A longer text needs a larger code.
  auto longer = EncodeQr(kLink + std::string(200, 'x'));
  ASSERT_TRUE(longer.ok());
  EXPECT_GT(longer->Size, qr->Size);
}

TEST(RenderQrHalfBlocksTest, TwoModuleRowsPerLineInsideTheQuietZone) {
  const std::string blank = "\033[30;47m" + std::string(10, ' ') + "\033[0m\n";
  QrMatrix diagonal{2, {true, false, false, true}};
  EXPECT_EQ(RenderQrHalfBlocks(diagonal),
            blank + blank + "\033[30;47m    ▀▄    \033[0m\n" + blank + blank);
  EXPECT_EQ(QrTextWidth(diagonal), 10);

  // An odd number of rows: the last line pairs the bottom quiet row with a light one.
  const std::string blank11 = "\033[30;47m" + std::string(11, ' ') + "\033[0m\n";
  QrMatrix column{3, {false, true, false, false, true, false, true, true, true}};
  EXPECT_EQ(RenderQrHalfBlocks(column), blank11 + blank11 + "\033[30;47m     █     \033[0m\n" +
                                            "\033[30;47m    ▀▀▀    \033[0m\n" + blank11 + blank11);
}

// Reading the drawn text back cell by cell gives the code's modules and a light quiet zone.
TEST(RenderQrHalfBlocksTest, DrawsEveryModuleOfARealCode) {
  auto qr = EncodeQr(kLink);
  ASSERT_TRUE(qr.ok());
  const std::string text = RenderQrHalfBlocks(*qr);
  const int side = qr->Size + 2 * kQrQuietZone;
  std::vector<std::vector<bool>> read;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t eol = text.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    ASSERT_EQ(line.rfind("\033[30;47m", 0), 0u);
    ASSERT_EQ(line.substr(line.size() - 4), "\033[0m");
    line = line.substr(8, line.size() - 12);
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(false), bottom.push_back(false), ++i;
        continue;
      }
      const std::string cell = line.substr(i, 3);
      top.push_back(cell == "█" || cell == "▀");
      bottom.push_back(cell == "█" || cell == "▄");
      ASSERT_TRUE(cell == "█" || cell == "▀" || cell == "▄") << cell;
      i += 3;
    }
    ASSERT_EQ(static_cast<int>(top.size()), side);
    read.push_back(top);
    read.push_back(bottom);
  }
  ASSERT_EQ(static_cast<int>(read.size()), side + 1);  // the odd last row's light partner
  for (int r = 0; r <= side; ++r) {
    for (int c = 0; c < side; ++c) {
      EXPECT_EQ(read[r][c], qr->At(r - kQrQuietZone, c - kQrQuietZone)) << r << "," << c;
    }
  }
}

}  // namespace
}  // namespace kv::utils
