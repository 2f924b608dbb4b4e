/*
 * Compresses known text in three wrappings, feeds it to GzipInflate and checks both the verdict
 * and the output string. The first test runs a table of inputs through one roomy limit, so there
 * the format and completeness decide the outcome. The second moves the limit around the exact
 * output size.
 */
#include "nelvoutils/gzip_inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace StringUtils {
namespace {

// Deflates `data` with the given window bits: 31 gzip, 15 zlib, -15 raw.
std::string Deflate(const std::string& data, int windowBits) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is taken after deflateInit2 because it depends on the wrapper chosen there; room for
  // the whole output lets the single Z_FINISH call below reach the end.
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string Sample() {
  std::string text;
  // A line has at most 29 bytes, so the text stays within 580,000 bytes, below the 1 << 20 limit
  // the table test passes.
  for (int i = 0; i < 20000; ++i)
    text += "line " + std::to_string(i % 97) + " of the response body\n";
  return text;
}

TEST(GzipInflateTest, InflatesGzipAndRefusesEverythingElse) {
  const std::string text = Sample();
  struct Case {
    const char* name;
    std::string input;
    bool ok;
    std::string expected;
  } cases[] = {
      {"empty input", "", true, ""},
      {"gzip", Deflate(text, 31), true, text},  // expands far beyond the input's size
      {"gzip of one byte", Deflate("x", 31), true, "x"},
      {"gzip of nothing", Deflate("", 31), true, ""},
      {"zlib", Deflate(text, 15), false, ""},
      {"raw deflate", Deflate(text, -15), false, ""},
      {"truncated gzip", Deflate(text, 31).substr(0, 200), false, ""},
      {"gzip without its trailer", Deflate(text, 31).substr(0, Deflate(text, 31).size() - 4), false,
       ""},
      {"not compressed", "plain text", false, ""},
      {"one byte", "\x1f", false, ""},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string shows that refused inputs also leave the output empty.
    std::string out = "stale";
    EXPECT_EQ(GzipInflate(c.input, out, 1 << 20), c.ok) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(GzipInflateTest, StopsAtTheCapItIsGiven) {
  const std::string text = Sample();
  const std::string gzip = Deflate(text, 31);
  std::string out;
  EXPECT_TRUE(GzipInflate(gzip, out, text.size()));  // exactly the cap
  EXPECT_EQ(out, text);
  EXPECT_FALSE(GzipInflate(gzip, out, text.size() - 1));
  EXPECT_TRUE(out.empty());
  // With a limit of 0 the buffer is full before the first byte, so the one-byte probe refuses the
  // stream.
  EXPECT_FALSE(GzipInflate(gzip, out, 0));
  // A bomb: 64 MiB of zeros in a few hundred KiB, refused without inflating it whole.
  const std::string bomb = Deflate(std::string(64 << 20, '\0'), 31);
  ASSERT_LT(bomb.size(), 1u << 20);
  EXPECT_FALSE(GzipInflate(bomb, out, 4 << 20));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace StringUtils
