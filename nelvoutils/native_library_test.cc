/*
 * Checks the library wrapper against a missing file and two real libraries, telling the real ones
 * apart by a symbol that one has and the other lacks.
 */
#include "nelvoutils/native_library.h"

#include <gtest/gtest.h>

#include "nelvoutils/log_levels.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace {

TEST(NativeLibraryTest, AMissingLibraryIsReportedAndNothingIsHeld) {
  testsupport::LogCapture capture;
  testsupport::TempDir dir;
  NativeLibrary library;
  // Looking up a symbol before a load must give null, and must log nothing: one line is expected
  // in all.
  EXPECT_EQ(library.getSymbol("qfx_startWorkflow"), nullptr);
  EXPECT_FALSE(library.load(dir / "missing.so"));
  EXPECT_FALSE(library.isLoaded());
  EXPECT_FALSE(library.unload());
  const auto& lines = testsupport::LogCapture::lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, nelvo::kLogWarn);
  EXPECT_EQ(lines[0].subComponent, "NativeLibrary");
  const std::string expected =
      "Unable to load library at path: " + dir / "missing.so" + ". Error: ";
  // A result of 0 from rfind at position 0 means that the message starts with the expected text;
  // the loader's own wording follows it.
  EXPECT_EQ(lines[0].message.rfind(expected, 0), 0u) << lines[0].message;
  EXPECT_NE(lines[0].message.find("No such file"), std::string::npos);
}

TEST(NativeLibraryTest, ASecondLoadKeepsTheFirstLibraryUntilUnloaded) {
  NativeLibrary library;
  ASSERT_TRUE(library.load(build_paths::kFakeQfx));
  // Answers true without opening the second library, as the symbol lookups below show.
  EXPECT_TRUE(library.load(VANDRY_OTHER_LIBRARY));
  EXPECT_NE(library.getSymbol("qfx_startWorkflow"), nullptr);
  EXPECT_EQ(library.getSymbol("zlibVersion"), nullptr);
  EXPECT_EQ(library.getSymbol("no_such_symbol"), nullptr);

  EXPECT_TRUE(library.unload());
  EXPECT_FALSE(library.isLoaded());
  EXPECT_EQ(library.getSymbol("qfx_startWorkflow"), nullptr);
  ASSERT_TRUE(library.load(VANDRY_OTHER_LIBRARY));
  EXPECT_NE(library.getSymbol("zlibVersion"), nullptr);
}

}  // namespace
