/*
 * Tries file serving against a real folder tree on disk, and the naming helpers on plain strings.
 * The fixture builds a root with ordinary files, a FIFO and several links, and puts one file
 * beside the root that must stay out of reach. The serving cases compare the error and, for a file
 * that opens, its contents and size. The folder test changes process-wide overrides and clears
 * both again, so that later tests in the same process see the defaults.
 */
#include "platform/web_view/local_resources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/executable_path.h"
#include "testbed/support/test_support.h"

namespace platform::web {
namespace {

// A read error ends the loop just as the end of the file does, so it shows up as text that is too
// short.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(got));
  return text;
}

class LocalResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteFile(folder_ / "outside.txt", "secret");
    testsupport::WriteFile(root_ + "/index.html", "<p>page</p>");
    testsupport::WriteFile(root_ + "/js/app.js", "let a;");
    testsupport::WriteFile(root_ + "/name with space.json", "{}");
    // Nothing ever opens this FIFO for writing, so a blocking open for reading would hang the
    // test.
    mkfifo((root_ + "/pipe").c_str(), 0600);
    // A relative target is resolved from the folder the link is in, so this one stays inside the
    // root and the next one leaves it.
    symlink("js/app.js", (root_ + "/inside-link.js").c_str());
    symlink("../outside.txt", (root_ + "/escaping-link.txt").c_str());
    // RESOLVE_BENEATH refuses a link with an absolute target wherever it points.
    symlink((folder_ / "outside.txt").c_str(), (root_ + "/absolute-link.txt").c_str());
    // Makes "/up/outside.txt" a path without ".." in its text: it passes SplitPath, and only the
    // kernel's check can refuse it.
    symlink("..", (root_ + "/up").c_str());
  }

  testsupport::TempDir folder_;
  // Initialized from `folder_`, so it must stay declared after it.
  std::string root_ = folder_ / "Resources";
};

TEST_F(LocalResourcesTest, ServesFilesBelowTheRootAndNothingElse) {
  struct Case {
    const char* path;
    LocalResourceError error;
    // Null where an error is expected, which skips the checks of contents and size.
    const char* contents;
  } cases[] = {
      {"/index.html", LocalResourceError::kNone, "<p>page</p>"},
      {"/js/app.js", LocalResourceError::kNone, "let a;"},
      {"/./js//app.js", LocalResourceError::kNone, "let a;"},
      {"/name%20with%20space.json", LocalResourceError::kNone, "{}"},
      {"/inside-link.js", LocalResourceError::kNone, "let a;"},
      {"/missing.html", LocalResourceError::kNotFound, nullptr},
      {"/js", LocalResourceError::kNotFound, nullptr},
      {"/pipe", LocalResourceError::kNotFound, nullptr},
      {"/", LocalResourceError::kBadPath, nullptr},
      {"/../outside.txt", LocalResourceError::kBadPath, nullptr},
      {"/js/../../outside.txt", LocalResourceError::kBadPath, nullptr},
      {"/%2e%2e/outside.txt", LocalResourceError::kBadPath, nullptr},
      {"/js%2fapp.js", LocalResourceError::kBadPath, nullptr},
      {"/index.html%00.png", LocalResourceError::kBadPath, nullptr},
      {"/bad%zzescape", LocalResourceError::kBadPath, nullptr},
      {"/truncated%2", LocalResourceError::kBadPath, nullptr},
      {"/escaping-link.txt", LocalResourceError::kRefused, nullptr},
      {"/absolute-link.txt", LocalResourceError::kRefused, nullptr},
      {"/up/outside.txt", LocalResourceError::kRefused, nullptr},
  };
  for (const Case& c : cases) {
    LocalResource resource;
    EXPECT_EQ(OpenLocalResource(root_, c.path, resource), c.error) << c.path;
    // EXPECT_EQ does not stop the test, so the descriptor is tested before it is read in case the
    // open failed unexpectedly.
    if (c.contents && resource.fd.valid()) {
      EXPECT_EQ(ReadAll(resource.fd.get()), c.contents) << c.path;
      EXPECT_EQ(resource.size, static_cast<off_t>(std::string(c.contents).size())) << c.path;
    }
  }
}

TEST_F(LocalResourcesTest, NoRootServesNothing) {
  LocalResource resource;
  // The empty root is refused before the path is even split; the absent one gets as far as opening
  // the folder.
  EXPECT_EQ(OpenLocalResource("", "/index.html", resource), LocalResourceError::kBadPath);
  EXPECT_EQ(OpenLocalResource(folder_ / "absent", "/index.html", resource),
            LocalResourceError::kNotFound);
}

TEST(LocalResourcesNamesTest, ContentTypesByExtension) {
  EXPECT_EQ(ContentTypeForName("index.html"), "text/html");
  // Matches because the extension is put in lower case before the lookup.
  EXPECT_EQ(ContentTypeForName("INDEX.HTM"), "text/html");
  EXPECT_EQ(ContentTypeForName("app.js"), "text/javascript");
  EXPECT_EQ(ContentTypeForName("strings.json"), "application/json");
  EXPECT_EQ(ContentTypeForName("style.css"), "text/css");
  EXPECT_EQ(ContentTypeForName("logo.svg"), "image/svg+xml");
  EXPECT_EQ(ContentTypeForName("font.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeForName("README"), "application/octet-stream");
  EXPECT_EQ(ContentTypeForName("archive.tar.unknown"), "application/octet-stream");
}

TEST(LocalResourcesNamesTest, PageUrlsAreUnderTheSchemeAndEncoded) {
  EXPECT_EQ(LocalPageUrl("index.html"), "vandry://resources/index.html");
  // The "%" of the name becomes "%25", so decoding the path gives back the same name.
  EXPECT_EQ(LocalPageUrl("a b/c?d#e%.html"), "vandry://resources/a%20b/c%3Fd%23e%25.html");
}

TEST(LocalResourcesNamesTest, FoldersAreTheBundlesUnlessSet) {
  platform::SetExecutablePathForTesting("/opt/X.app/Contents/MacOS/x");
  EXPECT_EQ(LocalResourceRoot(), "/opt/X.app/Contents/Resources");
  SetLocalResourceRoot("/srv/pages");
  EXPECT_EQ(LocalResourceRoot(), "/srv/pages");
  SetLocalResourceRoot("");
  EXPECT_EQ(LocalResourceRoot(), "/opt/X.app/Contents/Resources");
  EXPECT_EQ(WebExtensionsFolder(), "/opt/X.app/Contents/PlugIns");
  SetWebExtensionsFolder("/srv/extensions");
  EXPECT_EQ(WebExtensionsFolder(), "/srv/extensions");
  SetWebExtensionsFolder("");
  platform::SetExecutablePathForTesting("");
}

}  // namespace
}  // namespace platform::web
