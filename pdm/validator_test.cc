/*
 * Checks the validators that split a file into fixed-size segments, store one hex digest per
 * segment in an XML document and later judge data against it. The usual path is a round trip:
 * write bytes to a temporary folder, let an MD5 or SHA-256 validator create the signature file,
 * load that through ValidatorFactory and ask for verdicts on segments or whole files. Other tests
 * hand-write the XML to reach states that the writer does not produce. Refusals are told apart by
 * their log lines, so a LogCapture has to exist before the call whose message is checked.
 */
#include "pdm/validator_base.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "nelvoutils/log_levels.h"
#include "nelvoutils/xml_parser.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace talvo {
namespace PackageDownloadManager {
namespace {

using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Fills the buffer with a repeatable pattern: byte 0 is 7, byte 1 is 138, byte 2 is 269 % 251 =
// 18. Since 251 is prime the pattern repeats only after 251 bytes, and neither 1000 nor 1024 is a
// multiple of that, so neighbouring segments differ and swapped ones would be noticed.
std::string Bytes(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i)
    data[i] = static_cast<char>((i * 131 + 7) % 251);
  return data;
}

// The parser's return value is dropped; a failed query has to show up as a mismatch in the
// caller's comparison.
std::string Value(NelvoUtils::XMLParser& parser, const std::string& query) {
  std::string value;
  parser.stringValueForXQuery(query, value);
  return value;
}

// Numbers are passed as text so that a test can insert values such as "abc". Nothing checks that
// count agrees with the segments given, which lets a caller make them disagree on purpose.
std::string ValidationXml(const std::string& segmentSize, const std::string& count,
                          const std::string& last, const std::string& segments,
                          const std::string& algorithm = "TYPE2") {
  return "<validationInfo><segmentSize>" + segmentSize +
         "</segmentSize><version>1.0</version><algorithm>" + algorithm +
         "</algorithm><segmentCount>" + count + "</segmentCount><lastSegmentSize>" + last +
         "</lastSegmentSize><segments>" + segments + "</segments></validationInfo>";
}

TEST(ValidatorTest, ValidationFileIsWrittenWithItsElementsInOrderAndReadBack) {
  TempDir dir;
  std::string data = Bytes(2500);
  WriteFile(dir / "asset.bin", data);
  SHA256Validator writer;
  // 2500 bytes in segments of 1000 give two full segments and a last one of 500, the figures
  // expected below.
  ASSERT_TRUE(writer.createSignatureFile(dir / "asset.bin", dir / "asset.xml", 1000));

  NelvoUtils::XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLPath(dir / "asset.xml"));
  std::vector<std::string> names;
  parser.stringValueListForXQuery("name(/validationInfo/*)", names);
  int32_t count = 0;
  NelvoUtils::TLNodeList children = parser.getNodeListForXQuery("/validationInfo/*", &count);
  ASSERT_EQ(count, 6);
  std::vector<std::string> order;
  for (int32_t i = 0; i < count; ++i) {
    // The first key of each node's map serves as the element's name, so order ends up holding the
    // names in document order.
    auto map = parser.getMapOfNode(parser.getNodeAtIndexFromNodeList(children, i));
    order.push_back(map.begin()->first);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"segmentSize", "version", "algorithm", "segmentCount",
                                             "lastSegmentSize", "segments"}));
  EXPECT_EQ(Value(parser, "/validationInfo/segmentSize"), "1000");
  EXPECT_EQ(Value(parser, "/validationInfo/version"), "1.0");
  EXPECT_EQ(Value(parser, "/validationInfo/algorithm"), "TYPE2");
  EXPECT_EQ(Value(parser, "/validationInfo/segmentCount"), "3");
  EXPECT_EQ(Value(parser, "/validationInfo/lastSegmentSize"), "500");
  // Segment numbers in the file start at 1, while the IDs passed to isSegmentValid start at 0.
  EXPECT_EQ(Value(parser, "/validationInfo/segments/segment[1]/@segmentNumber"), "1");
  EXPECT_EQ(Value(parser, "/validationInfo/segments/segment[3]/@segmentNumber"), "3");
  std::string first;
  // The digest is computed directly over the first 1000 bytes, independently of the file writer.
  // SHA-256 yields 32 bytes, hence 64 hex digits.
  SHA256Validator().getSignatureStringOfData(reinterpret_cast<const uint8_t*>(data.data()), 1000,
                                             first);
  EXPECT_EQ(Value(parser, "/validationInfo/segments/segment[1]"), first);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);

  ValidatorFactory factory;
  // The factory chooses the class from the algorithm element and hands over a raw pointer that the
  // caller owns.
  std::unique_ptr<ValidatorBase> reader(factory.createFromPath(dir / "asset.xml"));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->getType(), kValidatorSHA256);
  EXPECT_EQ(reader->getSegmentSize(), 1000u);
  // The asset size has no element of its own; it follows from the others as (3 - 1) * 1000 + 500 =
  // 2500.
  EXPECT_EQ(reader->getAssetSize(), 2500u);
  EXPECT_TRUE(reader->isAssetValid(dir / "asset.bin"));
}

TEST(ValidatorTest, SegmentCountAndLastSizeFollowTheFileSize) {
  TempDir dir;
  struct Case {
    size_t size;
    const char* count;
    // An exact multiple is the edge here: 3000 bytes must give three segments with a last size of
    // 1000, not a fourth one of size 0. One byte more starts segment four with a size of 1.
    const char* last;
  } cases[] = {{1, "1", "1"}, {3000, "3", "1000"}, {3001, "4", "1"}};
  for (const Case& c : cases) {
    WriteFile(dir / "data", Bytes(c.size));
    MD5Validator validator;
    ASSERT_TRUE(validator.createSignatureFile(dir / "data", dir / "v.xml", 1000));
    NelvoUtils::XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLPath(dir / "v.xml"));
    EXPECT_EQ(Value(parser, "//segmentCount"), c.count) << c.size;
    EXPECT_EQ(Value(parser, "//lastSegmentSize"), c.last) << c.size;
    EXPECT_EQ(Value(parser, "//algorithm"), "TYPE1");
    EXPECT_EQ(Value(parser, "//segment[1]").size(), 32u);
  }
}

TEST(ValidatorTest, GoodCorruptShortAndUpperCaseSegmentsAreJudgedExactly) {
  TempDir dir;
  std::string data = Bytes(3000);
  WriteFile(dir / "asset.bin", data);
  MD5Validator writer;
  // With 1024-byte segments, 3000 bytes split into 1024, 1024 and 952, so the valid IDs are 0, 1
  // and 2.
  ASSERT_TRUE(writer.createSignatureFile(dir / "asset.bin", dir / "asset.xml", 1024));
  std::unique_ptr<ValidatorBase> validator(ValidatorFactory().createFromPath(dir / "asset.xml"));
  ASSERT_TRUE(validator);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());

  LogCapture log;
  EXPECT_TRUE(validator->isSegmentValid(bytes + 1024, 1024, 1));
  EXPECT_TRUE(validator->isSegmentValid(bytes + 2048, 952, 2));
  std::string corrupt = data.substr(1024, 1024);
  // Flipping a single bit keeps the length at 1024, so only the digest can reveal the change.
  corrupt[10] ^= 1;
  EXPECT_FALSE(
      validator->isSegmentValid(reinterpret_cast<const uint8_t*>(corrupt.data()), 1024, 1));
  EXPECT_FALSE(validator->isSegmentValid(bytes + 1024, 1023, 1));
  // ID 3 is one past the last segment and has no digest to compare with.
  EXPECT_FALSE(validator->isSegmentValid(bytes, 1024, 3));
  EXPECT_TRUE(LogCapture::contains("SegmentID 3 is not present in validationXML MAP structure"));
  // Stops the test before the first element of an empty list is read.
  ASSERT_FALSE(LogCapture::lines().empty());
  EXPECT_EQ(LogCapture::lines()[0].level, nelvo::kLogError);
  EXPECT_EQ(LogCapture::lines()[0].subComponent, "Validator");

  // Whole files: one byte short or long is refused without reading; a changed
  // byte fails its segment.
  WriteFile(dir / "short.bin", data.substr(0, 2999));
  WriteFile(dir / "long.bin", data + "x");
  std::string changed = data;
  // Offset 2500 lies in segment 2, which starts at 2048. The length stays 3000, so the size check
  // passes and the digest must catch the change.
  changed[2500] ^= 0x40;
  WriteFile(dir / "changed.bin", changed);
  // Drops the earlier lines, so the emptiness check below covers just the two size refusals.
  LogCapture::clear();
  EXPECT_FALSE(validator->isAssetValid(dir / "short.bin"));
  EXPECT_FALSE(validator->isAssetValid(dir / "long.bin"));
  EXPECT_TRUE(LogCapture::lines().empty());
  EXPECT_FALSE(validator->isAssetValid(dir / "changed.bin"));
  EXPECT_FALSE(validator->isAssetValid(dir / "missing.bin"));
  EXPECT_TRUE(validator->isAssetValid(dir / "asset.bin"));

  // A digest written in upper case never matches.
  std::string upper = ReadFile(dir / "asset.xml");
  // The two characters searched for end a segment's opening tag, so the digest text starts two
  // positions later and runs up to the next '<'. Element names and attributes keep their case, and
  // the file still parses.
  for (size_t at = upper.find("\">"); at != std::string::npos; at = upper.find("\">", at + 1)) {
    for (size_t i = at + 2; i < upper.size() && upper[i] != '<'; ++i)
      upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  }
  WriteFile(dir / "upper.xml", upper);
  std::unique_ptr<ValidatorBase> shouting(ValidatorFactory().createFromPath(dir / "upper.xml"));
  // Upper-case digests do not stop the file from loading; the refusal comes when a segment is
  // compared.
  ASSERT_TRUE(shouting);
  EXPECT_FALSE(shouting->isSegmentValid(bytes, 1024, 0));
  EXPECT_FALSE(shouting->isAssetValid(dir / "asset.bin"));
}

TEST(ValidatorTest, MalformedValidationFilesAreRefusedWithTheirMessage) {
  TempDir dir;
  // One numbered segment is enough, because each case below that uses it spoils a size or a count.
  // A declared count of 2, for example, disagrees with this single element.
  const std::string segment = "<segment segmentNumber=\"1\">00</segment>";
  struct Case {
    std::string xml;
    const char* message;
  } cases[] = {
      {"<validationInfo><lastSegmentSize>1</lastSegmentSize></validationInfo>",
       "Segment size not specified"},
      {ValidationXml("abc", "1", "1", segment), "Invalid segment size (abc) specified"},
      {ValidationXml("10", "1", "0", segment), "Invalid Last segment size (0) specified"},
      {ValidationXml("10", "1", "11", segment), "Last segment size is more than segment size"},
      {ValidationXml("10", "0", "5", segment), "Segment count is invalid"},
      {ValidationXml("10", "2", "5", segment),
       "Segment count mismatch in the validation information"},
      {"<validationInfo>", "Signature file could not be initialized"},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "v.xml", c.xml);
    // The capture lives for one round, alongside a fresh validator, so each case is judged by its
    // own message.
    LogCapture log;
    SHA256Validator validator;
    EXPECT_FALSE(validator.initialize(dir / "v.xml")) << c.message;
    EXPECT_TRUE(LogCapture::contains(c.message)) << c.message;
  }
  // The factory refuses such a file too.
  WriteFile(dir / "v.xml", ValidationXml("10", "0", "5", segment));
  LogCapture log;
  EXPECT_EQ(ValidatorFactory().createFromPath(dir / "v.xml"), nullptr);
  EXPECT_TRUE(LogCapture::contains("Validator could not be initialized"));
}

TEST(ValidatorTest, SegmentsWithoutNumberAreSkippedAndALaterDuplicateWins) {
  TempDir dir;
  std::string a(10, 'a');
  std::string b(10, 'b');
  std::string digestA, digestB;
  MD5Validator md5;
  md5.getSignatureStringOfData(reinterpret_cast<const uint8_t*>(a.data()), 10, digestA);
  md5.getSignatureStringOfData(reinterpret_cast<const uint8_t*>(b.data()), 10, digestB);
  // Four elements match the declared count of 4, yet just one entry survives: the first has no
  // number, number 0 is dropped, and the second element numbered 2 replaces the first.
  std::string segments = "<segment>" + digestA + "</segment><segment segmentNumber=\"0\">" +
                         digestA + "</segment><segment segmentNumber=\"2\">" + digestA +
                         "</segment><segment segmentNumber=\"2\">" + digestB + "</segment>";
  WriteFile(dir / "v.xml", ValidationXml("10", "4", "10", segments, "TYPE1"));
  std::unique_ptr<ValidatorBase> validator(ValidatorFactory().createFromPath(dir / "v.xml"));
  ASSERT_TRUE(validator);
  EXPECT_EQ(validator->getSegmentCount(), 1u);
  // The size is worked out from the one entry kept, (1 - 1) * 10 + 10 = 10; using the declared
  // count of 4 would give 40.
  EXPECT_EQ(validator->getAssetSize(), 10u);
  // Number 2 becomes ID 1, and matching the 'b' data shows that the later digest replaced the
  // earlier one.
  EXPECT_TRUE(validator->isSegmentValid(reinterpret_cast<const uint8_t*>(b.data()), 10, 1));
  LogCapture log;
  EXPECT_FALSE(validator->isSegmentValid(reinterpret_cast<const uint8_t*>(a.data()), 10, 0));
  EXPECT_TRUE(LogCapture::contains("SegmentID 0 is not present in validationXML MAP structure"));
}

TEST(ValidatorTest, FactoryTypesAreExactAndHexNeedsItsWholeBuffer) {
  LogCapture log;
  ValidatorFactory factory;
  std::unique_ptr<ValidatorBase> md5(factory.createFromType("TYPE1"));
  std::unique_ptr<ValidatorBase> sha(factory.createFromType("TYPE2"));
  ASSERT_TRUE(md5 && sha);
  EXPECT_EQ(md5->getAlgorithmName(), "TYPE1");
  EXPECT_EQ(sha->getType(), kValidatorSHA256);
  // Names are compared case-sensitively. This call and the next each return null and log one
  // warning, which makes the two counted below.
  EXPECT_EQ(factory.createFromType("type1"), nullptr);
  EXPECT_EQ(factory.createFromType("TYPE3"), nullptr);
  EXPECT_TRUE(LogCapture::contains("Validator type (type1) is not defined"));
  EXPECT_EQ(LogCapture::messagesAt(nelvo::kLogWarn).size(), 2u);

  uint8_t digest[16];
  uint64_t length = 0;
  ASSERT_TRUE(md5->calculateHash(reinterpret_cast<const uint8_t*>("abc"), 3, digest, length));
  EXPECT_EQ(length, 16u);
  // Sixteen digest bytes need 32 hex digits plus the terminating zero. A buffer of 32 is therefore
  // refused and 33 is the smallest that works.
  char text[33];
  EXPECT_FALSE(md5->getHashValueInHex(digest, 16, text, 32));
  EXPECT_TRUE(
      LogCapture::contains("Failed in getHashValueInHex  while calculating buffer requirement"));
  ASSERT_TRUE(md5->getHashValueInHex(digest, 16, text, 33));
  EXPECT_STREQ(text, "900150983cd24fb0d6963f7d28e17f72");
  std::string signature;
  ASSERT_TRUE(sha->getSignatureStringOfData(reinterpret_cast<const uint8_t*>("abc"), 3, signature));
  EXPECT_EQ(signature, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ValidatorTest, MissingDataFileOrZeroSegmentSizeWritesNothing) {
  TempDir dir;
  LogCapture log;
  MD5Validator validator;
  EXPECT_FALSE(validator.createSignatureFile(dir / "missing", dir / "v.xml", 10));
  EXPECT_TRUE(LogCapture::contains("Data file could not be opened at path " + dir / "missing"));
  WriteFile(dir / "data", "abc");
  // A segment size of 0 cannot divide a file into segments, so it is refused even though the data
  // file exists.
  EXPECT_FALSE(validator.createSignatureFile(dir / "data", dir / "v.xml", 0));
  EXPECT_FALSE(testsupport::Inspect(dir / "v.xml").exists);
}

TEST(ValidatorTest, AHugeSegmentSizeFromOutsideCostsNoMoreThanTheFile) {
  TempDir dir;
  std::string data = Bytes(100);
  WriteFile(dir / "asset.bin", data);
  std::string digest;
  SHA256Validator().getSignatureStringOfData(reinterpret_cast<const uint8_t*>(data.data()), 100,
                                             digest);
  // The declared segment size is 2000000000, but the single segment is also the last one, so its
  // real length is 100 and the asset size is 0 * 2000000000 + 100 = 100.
  WriteFile(dir / "v.xml", ValidationXml("2000000000", "1", "100",
                                         "<segment segmentNumber=\"1\">" + digest + "</segment>"));
  std::unique_ptr<ValidatorBase> validator(ValidatorFactory().createFromPath(dir / "v.xml"));
  ASSERT_TRUE(validator);
  EXPECT_EQ(validator->getSegmentSize(), 2000000000u);
  EXPECT_TRUE(validator->isAssetValid(dir / "asset.bin"));
}

}  // namespace
}  // namespace PackageDownloadManager
}  // namespace talvo
