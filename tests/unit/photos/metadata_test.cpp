/*
 * Drives ReadPictureFacts over pictures held in memory and checks both the facts it returns and
 * what it cost to get them. A test builds a MemorySource from a fixture file or hand-made bytes,
 * may narrow the ReadLimits, and then looks at the result, often together with the source's
 * counters of reads, bytes and ranges. The kPictures table is the shared truth for the fixtures,
 * while tiff() and jpeg() build heads whose tags are chosen one by one. Later tests make the
 * source fail, spend the budget, feed in broken heads and read from many threads.
 */
#include "photos/metadata.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "photos/facts.hpp"
#include "platform/fs.hpp"

namespace kv::photos {
namespace {

// A picture in memory that counts what is read of it. `size` may claim more than `data`
// holds: the bytes past `data` then read as zeros, a large file without the memory.
class MemorySource : public ByteSource {
 public:
  // The size comes from the member, not from the parameter, which has been moved from; this needs
  // m_data declared before m_size, since members are initialised in declaration order.
  explicit MemorySource(std::string data) : m_data(std::move(data)), m_size(m_data.size()) {}
  MemorySource(std::string data, std::uint64_t size) : m_data(std::move(data)), m_size(size) {}

  std::uint64_t Size() const override { return m_size; }
  // A range past the end gives fewer bytes or none, not an error. The request is counted and
  // recorded before anything can fail, so `reads` and `ranges` also hold failed requests, while
  // `bytes` adds only what was handed out.
  Status Read(std::uint64_t offset, std::size_t length, std::string& out) override {
    ++reads;
    ranges.emplace_back(offset, length);
    if (failOnRead == reads) return Error{"连接被重置"};
    out.clear();
    // The end is cut to the real length: with a size of 10 and shortBy 3, a read of 8 at offset 5
    // ends at 7 and gives 2 bytes. shortBy must not exceed the size, or the unsigned subtraction
    // wraps.
    const std::uint64_t end = std::min<std::uint64_t>(offset + length, m_size - shortBy);
    if (offset < end) {
      out.assign(static_cast<std::size_t>(end - offset), '\0');
      if (offset < m_data.size()) {
        const auto n = std::min<std::uint64_t>(end, m_data.size()) - offset;
        out.replace(0, static_cast<std::size_t>(n), m_data, static_cast<std::size_t>(offset),
                    static_cast<std::size_t>(n));
      }
    }
    bytes += out.size();
    return {};
  }

  int reads = 0;
  std::size_t bytes = 0;
  std::vector<std::pair<std::uint64_t, std::size_t>> ranges;
  int failOnRead = 0;         // this read (1-based) fails
  std::uint64_t shortBy = 0;  // the object really is this much shorter than listed

 private:
  std::string m_data;
  std::uint64_t m_size;
};

// A fixture that cannot be read fails the test but does not stop it: ASSERT needs a function
// returning void, so the caller goes on with an empty string.
std::string fixture(const std::string& name) {
  auto bytes = platform::ReadFile(std::string(KV_PHOTO_FIXTURES) + "/" + name);
  EXPECT_TRUE(bytes.ok()) << name;
  return bytes.ok() ? *bytes : std::string();
}

// No byte is fetched twice.
void expectDisjoint(const MemorySource& source) {
  auto ranges = source.ranges;
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    EXPECT_LE(ranges[i - 1].first + ranges[i - 1].second, ranges[i].first)
        << "ranges " << i - 1 << " and " << i << " overlap";
  }
}

// Puts a whole result, error included, on one line, so two results can be compared and printed as
// text. Coordinates go through std::to_string and so count to six decimals only; expectFacts
// compares them more closely.
std::string describe(const Result<PictureFacts>& r) {
  if (!r) return "error: " + r.error().message;
  std::string s = std::to_string(r->width) + "x" + std::to_string(r->height);
  s += " taken=" + (r->taken ? FormatTaken(*r->taken) : std::string("-"));
  s += " offset=" + (r->offsetMinutes ? FormatOffset(*r->offsetMinutes) : std::string("-"));
  s += " make=[" + r->make + "] model=[" + r->model + "]";
  if (r->latitude && r->longitude) {
    s += " gps=" + std::to_string(*r->latitude) + "," + std::to_string(*r->longitude);
  }
  return s;
}

class MetadataTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the setup is over before
  // ManyThreadsReadAtOnce starts its threads.
  static void SetUpTestSuite() { InitMetadataReader(); }
};

// ---- Real pictures ---------------------------------------------------------------------

struct Expected {
  const char* file;
  std::uint32_t width, height;  // as displayed
  const char* taken;            // nullptr: unset
  const char* offset;           // nullptr: unset
  // Unlike the two texts above, a missing name is an empty string here: expectFacts compares it
  // directly, and comparing a std::string with null is undefined.
  const char* make;
  const char* model;
  std::optional<double> latitude, longitude;
};

// Later tests pick entries by position, kPictures[0] for camera.jpg and kPictures[4] for
// camera.webp, so new pictures belong at the end.
const Expected kPictures[] = {
    // Stored 160x120 with Orientation 6; DateTimeOriginal wins over DateTimeDigitized and the
    // modification time; S/E coordinates; the model's trailing spaces are gone.
    {"camera.jpg", 120, 160, "2024-05-03T10:22:11", "+08:00", "Canon", "Canon EOS R5", -33.865,
     151.21},
    // Only the digitized time, with its own offset; the latitude lacks its hemisphere, so
    // neither coordinate counts.
    {"digitized.jpg", 64, 48, "2019-12-31T23:59:59", "-03:30", "", "", std::nullopt, std::nullopt},
    {"xmp.jpg", 72, 40, "2022-02-02T12:34:56", "+05:30", "", "", std::nullopt, std::nullopt},
    {"plain.png", 50, 30, nullptr, nullptr, "", "", std::nullopt, std::nullopt},
    {"camera.webp", 40, 30, "2021-07-04T08:15:00", "-05:00", "FUJIFILM", "X100V", std::nullopt,
     std::nullopt},
    // Stored 48x32 with Orientation 8.
    {"camera.tif", 32, 48, "2020-01-02T03:04:05", nullptr, "NIKON CORPORATION", "NIKON Z 6",
     std::nullopt, std::nullopt},
    {"landscape.heic", 160, 120, "2023-08-15T18:30:00", "+09:00", "Apple", "iPhone 13", 35.5,
     -120.25},
    // heif-enc keeps the sideways JPEG's pixels and its EXIF orientation, and writes no irot:
    // the orientation is all that says the picture stands upright.
    {"portrait.heic", 120, 160, "2024-05-03T10:22:11", "+08:00", "Canon", "Canon EOS R5", -33.865,
     151.21},
    // The library reports no irot box: the size follows the EXIF orientation, 1 here (a file
    // whose writer turned the pixels by irot alone reads as stored)...
    {"irot.heic", 160, 120, "2023-08-15T18:30:00", "+09:00", "Apple", "iPhone 13", 35.5, -120.25},
    // ...and 6 here, as phones write it beside their irot: turned once, not twice.
    {"irot-exif6.heic", 120, 160, "2023-08-15T18:30:00", "+09:00", "Apple", "iPhone 13", 35.5,
     -120.25},
    {"camera.avif", 160, 120, "2023-08-15T18:30:00", "+09:00", "Apple", "iPhone 13", 35.5, -120.25},
};

// An ASSERT here leaves only this helper, not the test that called it, so the caller's checks of
// reads and bytes still run.
void expectFacts(const Result<PictureFacts>& r, const Expected& want) {
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->width, want.width);
  EXPECT_EQ(r->height, want.height);
  EXPECT_EQ(r->taken ? FormatTaken(*r->taken) : "", want.taken ? want.taken : "");
  EXPECT_EQ(r->offsetMinutes ? FormatOffset(*r->offsetMinutes) : "",
            want.offset ? want.offset : "");
  EXPECT_EQ(r->make, want.make);
  EXPECT_EQ(r->model, want.model);
  ASSERT_EQ(r->latitude.has_value(), want.latitude.has_value());
  ASSERT_EQ(r->longitude.has_value(), want.longitude.has_value());
  if (want.latitude) {
    EXPECT_NEAR(*r->latitude, *want.latitude, 1e-9);
  }
  if (want.longitude) {
    EXPECT_NEAR(*r->longitude, *want.longitude, 1e-9);
  }
}

TEST_F(MetadataTest, ReadsEveryFactOfEachFormatInOneRequest) {
  for (const auto& want : kPictures) {
    SCOPED_TRACE(want.file);
    MemorySource source(fixture(want.file));
    const auto r = ReadPictureFacts(source);
    expectFacts(r, want);
    // The fixtures are smaller than the default head, so one read brings the whole file and the
    // byte count must equal its size.
    EXPECT_EQ(source.reads, 1);
    EXPECT_EQ(source.bytes, source.Size());
  }
}

// With a head far smaller than the file, the library's own walk decides what else is
// fetched: the same facts, from ranges that never overlap, in few requests.
TEST_F(MetadataTest, SmallHeadFetchesOnlyWhereTheStructurePoints) {
  struct Case {
    const char* file;
    std::size_t firstRead;
    // An upper limit, counting the head. plain.png gets 1 because its size stands in the first 33
    // bytes, inside a head of 64; the others may go back for what lies further on.
    int maxReads;
  } cases[] = {
      {"camera.jpg", 256, 2},     {"xmp.jpg", 512, 2},       {"digitized.jpg", 128, 2},
      {"plain.png", 64, 1},       {"camera.webp", 128, 2},   {"camera.tif", 256, 3},
      {"landscape.heic", 512, 2}, {"portrait.heic", 512, 2}, {"irot-exif6.heic", 256, 2},
      {"camera.avif", 256, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto want =
        std::find_if(std::begin(kPictures), std::end(kPictures),
                     [&](const Expected& e) { return std::string(e.file) == c.file; });
    ASSERT_NE(want, std::end(kPictures));
    MemorySource source(fixture(c.file));
    ReadLimits limits;
    limits.firstRead = c.firstRead;
    expectFacts(ReadPictureFacts(source, limits), *want);
    EXPECT_LE(source.reads, c.maxReads);
    ASSERT_FALSE(source.ranges.empty());
    EXPECT_EQ(source.ranges[0], std::make_pair(std::uint64_t{0}, c.firstRead));
    expectDisjoint(source);
  }
}

// ---- Pictures of realistic size, built from the fixtures -------------------------------

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The length counts the data alone, not the type or the checksum, so a chunk takes 12 bytes more
// than its data. The checksum is left as zero, not computed.
std::string pngChunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(0);
}

TEST_F(MetadataTest, LargeJpegCostsOneRequestOfTheHead) {
  // The camera picture with 8 MiB of scan data: the library stops at the start of the scan.
  std::string jpeg = fixture("camera.jpg");
  // Goes in before the last two bytes, the end marker. The filler holds no 0xFF, which starts
  // every JPEG marker, so nothing in it can pass for one.
  jpeg.insert(jpeg.size() - 2, std::string(8 << 20, '\x55'));
  MemorySource source(jpeg);
  expectFacts(ReadPictureFacts(source), kPictures[0]);
  EXPECT_EQ(source.reads, 1);
  EXPECT_EQ(source.bytes, 64u * 1024);
}

TEST_F(MetadataTest, LargePngStopsAtTheFirstByteNotFetchedOnceItsSizeIsKnown) {
  // 96 pixel chunks of 64 KiB: walking their headers would cost a request each.
  const std::string small = fixture("plain.png");
  // The 33 bytes are 8 of signature, 4 of length, 4 of type, 13 of data and 4 of checksum, so the
  // 50x30 of the fixture stays in place.
  std::string png = small.substr(0, 33);  // signature and IHDR
  png += pngChunk("tEXt", std::string("Comment\0made by hand", 20));
  for (int i = 0; i < 96; ++i) png += pngChunk("IDAT", std::string(std::size_t{64} * 1024, 'x'));
  png += pngChunk("IEND", "");
  MemorySource source(png);
  const auto r = ReadPictureFacts(source);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->width, 50u);
  EXPECT_EQ(r->height, 30u);
  EXPECT_EQ(source.reads, 1);
  EXPECT_EQ(source.bytes, 64u * 1024);
}

TEST_F(MetadataTest, HugeChunkTakenWholeIsNotDownloaded) {
  // The library reads a text chunk whole: 2 MiB of it would be a download for a comment.
  const std::string small = fixture("plain.png");
  std::string png = small.substr(0, 33);
  // Keyword, its NUL and the compression method byte make 9, then filler that is no real
  // compressed stream: only the chunk's length matters here.
  png += pngChunk("zTXt", std::string("Comment\0\0", 9) + std::string(2 << 20, 'z'));
  png += pngChunk("IDAT", std::string(1024, 'x')) + pngChunk("IEND", "");
  MemorySource source(png);
  const auto r = ReadPictureFacts(source);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->width, 50u);
  EXPECT_EQ(r->height, 30u);
  EXPECT_LE(source.reads, 2);
  EXPECT_LT(source.bytes, 128u * 1024);
}

TEST_F(MetadataTest, LargeWebpFetchesItsExifChunkAfterThePixels) {
  // WebP keeps EXIF after the bitstream: put 2 MiB of an unknown chunk before it.
  std::string webp = fixture("camera.webp");
  const auto exif = webp.find("EXIF");
  ASSERT_NE(exif, std::string::npos);
  // The chunk length is little-endian: 00 00 20 00 is 0x200000, the same 2 MiB as the data. It is
  // even, so no padding byte follows.
  std::string junk = "JUNK" + std::string("\0\0\x20\0", 4) + std::string(2 << 20, '\0');
  webp.insert(exif, junk);
  // The RIFF header's own length leaves out its first 8 bytes and has to grow with the insert, or
  // the file would seem to end before the EXIF chunk.
  const auto riff = static_cast<std::uint32_t>(webp.size() - 8);
  webp.replace(4, 4,
               std::string{static_cast<char>(riff), static_cast<char>(riff >> 8),
                           static_cast<char>(riff >> 16), static_cast<char>(riff >> 24)});
  MemorySource source(webp);
  expectFacts(ReadPictureFacts(source), kPictures[4]);
  EXPECT_EQ(source.reads, 2);
  EXPECT_LT(source.bytes, 128u * 1024);
  expectDisjoint(source);
}

// ---- Hand-made EXIF: every corner of the facts -----------------------------------------

struct Tag {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::string value;  // little-endian bytes, count * the type's size
};

// Takes 32 bits and drops the upper half, which le32 relies on: le32(0x7FFFFFF0) gives F0 FF and
// then FF 7F.
std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(v) + le16(v >> 16); }

Tag ascii(std::uint16_t tag, const std::string& text) {
  return {tag, 2, static_cast<std::uint32_t>(text.size() + 1), text + '\0'};
}
Tag shortTag(std::uint16_t tag, std::uint16_t v) { return {tag, 3, 1, le16(v) + le16(0)}; }
Tag longTag(std::uint16_t tag, std::uint32_t v) { return {tag, 4, 1, le32(v)}; }
Tag rationals(std::uint16_t tag,
              const std::vector<std::pair<std::uint32_t, std::uint32_t>>& parts) {
  std::string bytes;
  for (const auto& [n, d] : parts) bytes += le32(n) + le32(d);
  return {tag, 5, static_cast<std::uint32_t>(parts.size()), bytes};
}

// A little-endian TIFF: IFD0, then the Exif and GPS directories it points at, after `gap`
// bytes of filler (standing for pixels) when the directories come last, as many writers
// put them.
std::string tiff(std::vector<Tag> ifd0, const std::vector<Tag>& exif, const std::vector<Tag>& gps,
                 std::size_t gap = 0) {
  // Bytes a directory will take: 2 for the count, 12 for each entry, 4 for the link to the next,
  // and values longer than 4 bytes rounded up to even. It must match what write() emits, padding
  // included, or the pointers computed from it miss their targets.
  const auto size = [](const std::vector<Tag>& tags) {
    std::size_t n = 2 + tags.size() * 12 + 4;
    for (const auto& t : tags) n += t.value.size() > 4 ? (t.value.size() + 1) / 2 * 2 : 0;
    return n;
  };
  auto at = static_cast<std::uint32_t>(8 + gap);
  // The pointer entries are counted before they exist, because their values depend on the size of
  // the directory that holds them.
  const std::size_t pointers = (exif.empty() ? 0 : 1) + (gps.empty() ? 0 : 1);
  // With only the maker "Canon" in IFD0 and a GPS directory, IFD0 takes 2 + 12 + 4 + 6 = 24 bytes
  // plus 12 for the pointer, so from offset 8 the next directory starts at 44.
  const std::uint32_t exifAt = at + static_cast<std::uint32_t>(size(ifd0) + pointers * 12);
  const std::uint32_t gpsAt = exifAt + static_cast<std::uint32_t>(exif.empty() ? 0 : size(exif));
  if (!exif.empty()) ifd0.push_back(longTag(0x8769, exifAt));
  if (!gps.empty()) ifd0.push_back(longTag(0x8825, gpsAt));
  std::string out = std::string("II*\0", 4) + le32(at) + std::string(gap, '\0');
  const auto write = [&](std::vector<Tag> tags) {
    // TIFF wants entries in ascending tag order. Callers list them freely and the pointers were
    // appended last, so each directory is sorted here, in its own copy.
    std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.tag < b.tag; });
    const auto start = static_cast<std::uint32_t>(out.size());
    // Where the long values begin, counted from the start of the file as TIFF offsets are, just
    // after the table and its link.
    std::uint32_t values = start + 2 + static_cast<std::uint32_t>(tags.size()) * 12 + 4;
    std::string table = le16(static_cast<std::uint32_t>(tags.size()));
    std::string data;
    for (const auto& t : tags) {
      table += le16(t.tag) + le16(t.type) + le32(t.count);
      if (t.value.size() <= 4) {
        table += t.value + std::string(4 - t.value.size(), '\0');
      } else {
        table += le32(values + static_cast<std::uint32_t>(data.size()));
        data += t.value;
        if (data.size() % 2 != 0) data += '\0';
      }
    }
    out += table + le32(0) + data;
  };
  // The order has to be the one the offsets were computed for: IFD0, Exif, GPS.
  write(ifd0);
  if (!exif.empty()) write(exif);
  if (!gps.empty()) write(gps);
  return out;
}

// A JPEG head of the given pixel size carrying `exif`, up to the start of its scan.
std::string jpeg(const std::string& exif, std::uint16_t width = 64, std::uint16_t height = 48) {
  const auto be16 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  std::string out = "\xFF\xD8";
  if (!exif.empty()) {
    const std::string app1 = std::string("Exif\0\0", 6) + exif;
    // The segment length counts its own two bytes but not the marker, hence the + 2. It has 16
    // bits, so `exif` can be at most 65527 bytes long.
    out += "\xFF\xE1" + be16(static_cast<std::uint32_t>(app1.size() + 2)) + app1;
  }
  // The frame header: length 17 and 8-bit samples, then the height before the width, then three
  // components. The explicit lengths keep the NUL bytes inside the literals.
  out += std::string("\xFF\xC0\x00\x11\x08", 5) + be16(height) + be16(width) +
         std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  out += std::string("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 14);
  out += std::string(256, '\x2A') + "\xFF\xD9";
  return out;
}

Result<PictureFacts> readBytes(const std::string& bytes, ReadLimits limits = {}) {
  MemorySource source(bytes);
  return ReadPictureFacts(source, limits);
}

TEST_F(MetadataTest, CaptureTimeComesFromTheFirstUsableDateWithItsOwnOffset) {
  struct Case {
    const char* name;
    // Each date has its own offset tag: 0x9011 goes with the original time 0x9003, 0x9012 with the
    // digitized time 0x9004. An offset is not borrowed from the other date, so the wall time then
    // stands without one. A date of zeros or blanks is passed over for the next one.
    std::vector<Tag> exif;
    const char* taken;
    const char* offset;
  } cases[] = {
      {"original with offset",
       {ascii(0x9003, "2024:05:03 10:22:11"), ascii(0x9011, "+08:00"),
        ascii(0x9004, "2024:05:04 00:00:00"), ascii(0x9012, "+01:00")},
       "2024-05-03T10:22:11",
       "+08:00"},
      {"original without offset keeps the wall clock",
       {ascii(0x9003, "2024:05:03 10:22:11"), ascii(0x9012, "+01:00")},
       "2024-05-03T10:22:11",
       nullptr},
      {"a clock never set reads zeros: the digitized time counts",
       {ascii(0x9003, "0000:00:00 00:00:00"), ascii(0x9004, "2018:02:03 04:05:06"),
        ascii(0x9012, "-09:30")},
       "2018-02-03T04:05:06",
       "-09:30"},
      {"blank original",
       {ascii(0x9003, "    :  :     :  :  "), ascii(0x9004, "2018:02:03 04:05:06")},
       "2018-02-03T04:05:06",
       nullptr},
      {"malformed offsets are unset",
       {ascii(0x9003, "2024:05:03 10:22:11"), ascii(0x9011, "+8:00")},
       "2024-05-03T10:22:11",
       nullptr},
      {"offset out of range",
       {ascii(0x9003, "2024:05:03 10:22:11"), ascii(0x9011, "+25:00")},
       "2024-05-03T10:22:11",
       nullptr},
      {"negative half-hour offset",
       {ascii(0x9003, "2024:05:03 10:22:11"), ascii(0x9011, "-03:30")},
       "2024-05-03T10:22:11",
       "-03:30"},
      {"no date at all", {ascii(0xA420, "unique id")}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The modification time is no capture time, even when it is the only date.
    const auto r = readBytes(jpeg(tiff({ascii(0x0132, "2030:01:01 00:00:00")}, c.exif, {})));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->taken ? FormatTaken(*r->taken) : "", c.taken ? c.taken : "");
    EXPECT_EQ(r->offsetMinutes ? FormatOffset(*r->offsetMinutes) : "", c.offset ? c.offset : "");
  }
}

TEST_F(MetadataTest, OrientationSwapsWidthAndHeightForQuarterTurns) {
  // EXIF defines 1 to 8; 0 and 9 are tried as well and must leave the size as stored.
  for (std::uint16_t orientation = 0; orientation <= 9; ++orientation) {
    SCOPED_TRACE(orientation);
    const auto r = readBytes(jpeg(tiff({shortTag(0x0112, orientation)}, {}, {}), 300, 200));
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Values 5 to 8 include a quarter turn, so 300x200 is shown as 200x300; 2 to 4 only mirror or
    // turn by half.
    const bool turned = orientation >= 5 && orientation <= 8;
    EXPECT_EQ(r->width, turned ? 200u : 300u);
    EXPECT_EQ(r->height, turned ? 300u : 200u);
  }
}

TEST_F(MetadataTest, PixelDimensionsStandInWhenTheFormatGivesNoSize) {
  // A JPEG cut before its frame header: only the EXIF copy of the size is left.
  std::string head =
      jpeg(tiff({shortTag(0x0112, 6)}, {longTag(0xA002, 4000), longTag(0xA003, 3000)}, {}));
  head.resize(head.find("\xFF\xC0"));
  const auto r = readBytes(head);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The orientation applies to the size taken from EXIF too: 4000x3000 with 6 becomes 3000x4000.
  EXPECT_EQ(r->width, 3000u);
  EXPECT_EQ(r->height, 4000u);
}

TEST_F(MetadataTest, CameraNamesAreOneCleanLine) {
  struct Case {
    // Names are expected trimmed, with tabs turned into spaces, other control bytes and NULs gone,
    // and bytes that are not UTF-8 dropped one at a time: after the stray C3 the "(" survives.
    // Chinese characters pass unchanged, and 300 letters are cut to 96.
    std::string make, model, wantMake, wantModel;
  } cases[] = {
      {"  Canon  ", "Canon EOS R5\n", "Canon", "Canon EOS R5"},
      {std::string("SONY\0\0\0\0", 8), "ILCE-7M3   ", "SONY", "ILCE-7M3"},
      {"\x01\x02", "EOS\tR5", "", "EOS R5"},
      {"Ca\xFFnon", "\xC3\x28X", "Canon", "(X"},
      {"华为", "Mate 40 Pro", "华为", "Mate 40 Pro"},
      {std::string(300, 'M'), "m", std::string(96, 'M'), "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantModel);
    const auto r = readBytes(
        jpeg(tiff({{0x010F, 2, static_cast<std::uint32_t>(c.make.size() + 1), c.make + '\0'},
                   {0x0110, 2, static_cast<std::uint32_t>(c.model.size() + 1), c.model + '\0'}},
                  {}, {})));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->make, c.wantMake);
    EXPECT_EQ(r->model, c.wantModel);
  }
}

TEST_F(MetadataTest, GpsCoordinatesNeedBothWellFormedParts) {
  const Tag north = ascii(1, "N");
  const Tag east = ascii(3, "E");
  // The seconds are a fraction, 1800/100 = 18, so the latitude is 22 + 30/60 + 18/3600 = 22.505.
  const Tag lat = rationals(2, {{22, 1}, {30, 1}, {1800, 100}});  // 22°30'18"
  const Tag lon = rationals(4, {{114, 1}, {10, 1}, {0, 1}});
  struct Case {
    const char* name;
    std::vector<Tag> gps;
    // Both set or both unset in each row: one unusable part, such as 30/0 minutes, a latitude of
    // 91 or a missing letter, takes the good coordinate down with it.
    std::optional<double> latitude, longitude;
  } cases[] = {
      {"north east", {north, lat, east, lon}, 22.505, 114.0 + 10.0 / 60},
      {"south west", {ascii(1, "S"), lat, ascii(3, "W"), lon}, -22.505, -(114.0 + 10.0 / 60)},
      {"no hemisphere", {lat, east, lon}, std::nullopt, std::nullopt},
      {"unknown hemisphere", {ascii(1, "X"), lat, east, lon}, std::nullopt, std::nullopt},
      {"zero denominator",
       {north, rationals(2, {{22, 1}, {30, 0}, {0, 1}}), east, lon},
       std::nullopt,
       std::nullopt},
      {"two parts only",
       {north, rationals(2, {{22, 1}, {30, 1}}), east, lon},
       std::nullopt,
       std::nullopt},
      {"beyond the pole",
       {north, rationals(2, {{91, 1}, {0, 1}, {0, 1}}), east, lon},
       std::nullopt,
       std::nullopt},
      {"longitude missing", {north, lat}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = readBytes(jpeg(tiff({ascii(0x010F, "Canon")}, {}, c.gps)));
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->latitude.has_value(), c.latitude.has_value());
    ASSERT_EQ(r->longitude.has_value(), c.longitude.has_value());
    if (c.latitude) {
      EXPECT_NEAR(*r->latitude, *c.latitude, 1e-9);
    }
    if (c.longitude) {
      EXPECT_NEAR(*r->longitude, *c.longitude, 1e-9);
    }
  }
}

TEST_F(MetadataTest, TiffDirectoriesAfterThePixelsCostOneMoreRequest) {
  // 3 MiB of pixels first, then every directory and value: the head holds only the header,
  // the tail the rest.
  const std::string file =
      tiff({longTag(0x0100, 4000), longTag(0x0101, 3000), ascii(0x010F, "PENTAX"),
            ascii(0x0110, "PENTAX K-1"), shortTag(0x0112, 8)},
           {ascii(0x9003, "2016:04:05 06:07:08"), ascii(0x9011, "+02:00")},
           {ascii(1, "N"), rationals(2, {{45, 1}, {0, 1}, {0, 1}}), ascii(3, "E"),
            rationals(4, {{7, 1}, {30, 1}, {0, 1}})},
           3 << 20);
  // The directories start at 8 + 3145728 = 3145736, far past a 64 KiB head, and the header's
  // offset is all the head tells about them.
  MemorySource source(file);
  const auto r = ReadPictureFacts(source);
  EXPECT_EQ(describe(r),
            "3000x4000 taken=2016-04-05T06:07:08 offset=+02:00 make=[PENTAX] model=[PENTAX K-1] "
            "gps=45.000000,7.500000");
  EXPECT_EQ(source.reads, 2);
  EXPECT_LE(source.bytes, 128u * 1024);
  expectDisjoint(source);
}

// ---- Failures and hostile heads ---------------------------------------------------------

TEST_F(MetadataTest, SourceFailuresAreTheSourcesOwnCause) {
  {
    SCOPED_TRACE("first read");
    MemorySource source(fixture("camera.jpg"));
    source.failOnRead = 1;
    const auto r = ReadPictureFacts(source);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "连接被重置");
  }
  {
    // The size was known from the head, but a failed request may succeed another time:
    // no partial facts that would stand for good.
    SCOPED_TRACE("the EXIF item after the head");
    MemorySource source(fixture("landscape.heic"));
    source.failOnRead = 2;
    ReadLimits limits;
    limits.firstRead = 512;
    const auto r = ReadPictureFacts(source, limits);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "连接被重置");
  }
  {
    SCOPED_TRACE("object shorter than listed");
    MemorySource source(fixture("camera.jpg"));
    // Size() still reports the full length, so the shortage shows only in what the read delivers:
    // 1596 bytes asked for, 1496 received. The message carries the fixture's length, so a new
    // camera.jpg changes it.
    source.shortBy = 100;
    const auto r = ReadPictureFacts(source);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "读取第 0 字节起的 1596 字节只得到 1496 字节");
  }
  {
    SCOPED_TRACE("deadline passed");
    MemorySource source(fixture("camera.jpg"));
    ReadLimits limits;
    // A second in the past, so the deadline must be checked before the first request: the source
    // sees no read at all.
    limits.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    const auto r = ReadPictureFacts(source, limits);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "读取图片超时");
    EXPECT_EQ(source.reads, 0);
  }
}

TEST_F(MetadataTest, BudgetSpentAfterTheSizeIsKnownKeepsWhatWasParsed) {
  // The HEIF boxes give the size within the head; the EXIF item lies past what is allowed.
  MemorySource source(fixture("landscape.heic"));
  ReadLimits limits;
  limits.firstRead = 512;
  // After the head of 512 only 88 bytes are left, too few for the EXIF item.
  limits.maxBytes = 600;
  const auto r = ReadPictureFacts(source, limits);
  // A spent budget gives a usable result with the size alone, unlike the failed request in
  // SourceFailuresAreTheSourcesOwnCause, which gives an error though the size was known there too.
  EXPECT_EQ(describe(r), "160x120 taken=- offset=- make=[] model=[]");
  EXPECT_LE(source.bytes, 600u);
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(MetadataTest, HostileHeadsEndInAnErrorOrPartialFactsWithinTheBudget) {
  const std::string camera = fixture("camera.jpg");
  const std::string heic = fixture("landscape.heic");
  std::string garbage(10000, '\0');
  // The same 10000 bytes on each run. The top byte of the state is used because the low bits of
  // such a generator repeat after a short cycle.
  std::uint32_t state = 12345;
  for (auto& c : garbage) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  const std::string tiffHeader = std::string("II*\0", 4);
  const std::string ftyp = be32(24) + "ftypheic" + be32(0) + "mif1heic";
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t size;  // 0: the bytes' own length
    const char* error;   // the whole message when it is ours; nullptr: any outcome
    // Read only when `error` is null: false means that a success would be wrong, true that both a
    // success and an error will do.
    bool mayBePartial;
  } cases[] = {
      {"empty", "", 0, "不是可识别的图片格式", false},
      {"random garbage", garbage, 0, "不是可识别的图片格式", false},
      {"three bytes of JPEG", "\xFF\xD8\xFF", 0, nullptr, false},
      {"JPEG cut inside its EXIF", camera.substr(0, 100), 0, nullptr, false},
      {"JPEG cut inside its pixels", camera.substr(0, camera.size() / 2), 0, nullptr, true},
      {"APP1 claiming more than the file",
       std::string("\xFF\xD8\xFF\xE1\xFF\xFF"
                   "Exif\0\0II*\0",
                   16),
       0, nullptr, false},
      {"6 MiB of APP2 segments before the frame",
       "\xFF\xD8" + repeat("\xFF\xE2\xFF\xFF" + std::string(65533, 'a'), 96) + jpeg("").substr(2),
       0, "图片元数据超出读取上限 1048576 字节", false},
      {"TIFF directory pointing at itself",
       tiffHeader + le32(8) + le16(2) + le16(0x8769) + le16(4) + le32(1) + le32(8) + le16(0x0100) +
           le16(4) + le32(1) + le32(10) + le32(8),
       0, nullptr, true},
      {"TIFF directory of 65535 entries",
       tiffHeader + le32(8) + le16(0xFFFF) + std::string(64, '\x01'), 0, nullptr, true},
      {"TIFF value far past the end",
       tiffHeader + le32(8) + le16(1) + le16(0x010F) + le16(2) + le32(0x7FFFFFFF) +
           le32(0x7FFFFFF0) + le32(0),
       0, nullptr, true},
      {"TIFF of 2 GiB", tiffHeader + le32(8) + le16(0) + le32(0), 2ULL << 30, "图片文件过大",
       false},
      {"BMFF box claiming gigabytes", ftyp + be32(0xFFFFFFF0) + "meta" + std::string(64, '\0'), 0,
       nullptr, false},
      {"BMFF large box size",
       ftyp + be32(1) + "mdat" + be32(0x40000000) + be32(0) + std::string(64, '\0'), 0, nullptr,
       false},
      {"HEIC in a 3 GiB object of zeros", heic, 3ULL << 30, nullptr, true},
      {"PNG chunk claiming 2 GiB",
       std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(10) + be32(10) +
           std::string("\x08\x02\0\0\0", 5) + be32(0) + be32(0x7FFFFFFF) + "tEXt" + "abc",
       0, nullptr, true},
      {"object over 4 GiB", camera, 5ULL << 30, "图片文件过大", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source = c.size ? MemorySource(c.bytes, c.size) : MemorySource(c.bytes);
    ReadLimits limits;
    // This 1 MiB is the 1048576 in the message expected for the APP2 case, whose 96 segments of
    // 65537 bytes come to about 6 MiB.
    limits.maxBytes = 1 << 20;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto r = ReadPictureFacts(source, limits);
    EXPECT_LE(source.bytes, limits.maxBytes);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << describe(r);
      EXPECT_EQ(r.error().message, c.error);
    } else if (r.ok()) {
      EXPECT_TRUE(c.mayBePartial) << describe(r);
    } else {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

// Fixed-seed mutations of every fixture: flipped bits, bytes set to edge values, inserted
// and deleted runs, cuts. Each read must end in facts or an error, inside the budget.
TEST_F(MetadataTest, MutatedPicturesNeverCrashHangOrOverspend) {
  std::vector<std::string> pictures;
  for (const auto& p : kPictures) pictures.push_back(fixture(p.file));
  // A fixed seed: a run number in a failure message leads back to the same mutations in the same
  // build. The state must not be zero, as shifts and XOR would keep it zero for good.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&state](std::uint64_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return bound == 0 ? 0 : state % bound;
  };
  constexpr int kRuns = 3000;
  int parsed = 0;
  for (int run = 0; run < kRuns; ++run) {
    std::string bytes = pictures[next(pictures.size())];
    const auto mutations = 1 + next(4);
    // A cut or a deletion can empty the string, and then there is no byte left to index.
    for (std::uint64_t m = 0; m < mutations && !bytes.empty(); ++m) {
      const auto at = static_cast<std::size_t>(next(bytes.size()));
      switch (next(6)) {
        case 0:
          bytes[at] = static_cast<char>(bytes[at] ^ (1 << next(8)));
          break;
        case 1: {
          static const char kEdges[] = {'\0', '\x01', '\x7F', '\x80', '\xFE', '\xFF'};
          bytes[at] = kEdges[next(sizeof kEdges)];
          break;
        }
        case 2:
          bytes.insert(at, static_cast<std::size_t>(1 + next(16)), static_cast<char>(next(256)));
          break;
        case 3:
          bytes.erase(at, static_cast<std::size_t>(1 + next(16)));
          break;
        case 4:
          bytes.resize(at);
          break;
        default: {
          // A 32-bit length or offset set to something large.
          const std::uint32_t v = next(2) ? 0xFFFFFFFFu - static_cast<std::uint32_t>(next(64))
                                          : static_cast<std::uint32_t>(next(1 << 24));
          // The value is either within 64 of the 32-bit maximum or below 2^24. Near the end fewer
          // than 4 bytes are replaced by 4, so the string grows: at its last byte, by 3.
          bytes.replace(at, std::min<std::size_t>(4, bytes.size() - at), be32(v));
          break;
        }
      }
    }
    MemorySource source(bytes);
    ReadLimits limits;
    // About half the runs take a 64 KiB head, equal to the whole budget; the others start with 128
    // to 1151 bytes and can still fetch more.
    limits.firstRead = next(2) ? std::size_t{64} * 1024 : 128 + next(1024);
    limits.maxBytes = std::size_t{64} * 1024;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto r = ReadPictureFacts(source, limits);
    ASSERT_LE(source.bytes, limits.maxBytes) << "run " << run;
    if (r.ok()) {
      ++parsed;
    } else {
      ASSERT_FALSE(r.error().message.empty()) << "run " << run;
    }
  }
  // Most mutations leave a readable picture: the test exercises the parsers, not just the
  // format check.
  EXPECT_GT(parsed, kRuns / 3);
}

TEST_F(MetadataTest, ManyThreadsReadAtOnce) {
  std::vector<std::string> pictures;
  std::vector<std::string> alone;
  for (const auto& p : kPictures) {
    pictures.push_back(fixture(p.file));
    MemorySource source(pictures.back());
    alone.push_back(describe(ReadPictureFacts(source)));
  }
  std::vector<std::thread> threads;
  // One counter per thread, written only by that thread, so no lock is needed; they are read after
  // the joins.
  std::vector<int> mismatches(8, 0);
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    // `t` is copied because the loop changes it while the thread runs; the rest is shared and only
    // read, apart from the thread's own counter.
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < 40 * pictures.size(); ++i) {
        // Each thread starts one picture further on, so different formats can be parsed at the
        // same time; 40 rounds over 11 pictures make 440 reads a thread.
        const std::size_t k = (i + t) % pictures.size();
        MemorySource source(pictures[k]);
        if (describe(ReadPictureFacts(source)) != alone[k]) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < mismatches.size(); ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace kv::photos
