/*
 * Checks which values Flush and Reset empty, what gets logged, and that threads see one instance
 * and unbroken strings. The tests work on the same process-wide object, so values set by one are
 * still there when the next starts in the same process.
 */
#include "signin/transport/in_memory_storage.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "signin/foundation/testing/signin_recording_log_target.h"

namespace talvo::kvl::internal {
namespace {

void Fill(InMemoryStorage& storage) {
  storage.SetPrincipal("device-token");
  storage.SetIdentifierForQISInteraction("identifier");
  storage.SetCachedUserGuid("cached-guid");
  storage.SetTokenUserGuid("token-guid");
}

TEST(InMemoryStorageTest, FlushForgetsTheSignedInUserAndResetForgetsAll) {
  InMemoryStorage& storage = *InMemoryStorage::GetInstance();
  Fill(storage);
  EXPECT_EQ(storage.GetPrincipal(), "device-token");
  EXPECT_EQ(storage.GetIdentifierForQISInteraction(), "identifier");
  storage.Flush();
  EXPECT_EQ(storage.GetPrincipal(), "");
  EXPECT_EQ(storage.GetIdentifierForQISInteraction(), "");
  EXPECT_EQ(storage.GetCachedUserGuid(), "cached-guid");
  EXPECT_EQ(storage.GetTokenUserGuid(), "token-guid");

  // Refills first because Flush has already emptied two values; without this, Reset would be shown
  // to clear only the other two.
  Fill(storage);
  EXPECT_TRUE(storage.Reset());
  EXPECT_EQ(storage.GetPrincipal(), "");
  EXPECT_EQ(storage.GetIdentifierForQISInteraction(), "");
  EXPECT_EQ(storage.GetCachedUserGuid(), "");
  EXPECT_EQ(storage.GetTokenUserGuid(), "");
}

TEST(InMemoryStorageTest, LocalSignoutReports404AndSaysSo) {
  // Must exist before the calls below, whose log lines it collects.
  testing::ScopedLogRecording log;
  InMemoryStorage& storage = *InMemoryStorage::GetInstance();
  EXPECT_EQ(storage.GetOverrideStatusForLocalSignout(), KvlStatusCode::ProfileDenied);
  Fill(storage);
  // Asked once before Fill and once after it: the status does not depend on the stored values.
  EXPECT_EQ(static_cast<int>(storage.GetOverrideStatusForLocalSignout()), 404);
  storage.SetPrincipal("again");
  bool statusLine = false, setLine = false;
  // The checks inside the loop would pass with no records at all, so the two flags also prove that
  // the expected lines were written.
  for (const auto& record : log->Records()) {
    EXPECT_EQ(record.subComponent, "InMemoryStorage");
    statusLine |= record.message.find("GetOverrideStatusForLocalSignout") != std::string::npos &&
                  record.message.find("404") != std::string::npos;
    setLine |= record.message == "SetPrincipal: invoked";
    EXPECT_EQ(record.message.find("again"), std::string::npos);  // values are never logged
  }
  EXPECT_TRUE(statusLine);
  EXPECT_TRUE(setLine);
}

TEST(InMemoryStorageTest, OneInstanceAndWholeValuesAcrossThreads) {
  std::vector<InMemoryStorage*> seen(8);
  std::vector<std::thread> threads;
  // Captures i by value because the loop changes it. Each thread writes only its own element, so
  // the vector needs no lock, and the joins below make the results readable here.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = InMemoryStorage::GetInstance(); });
  for (auto& t : threads)
    t.join();
  for (InMemoryStorage* each : seen)
    EXPECT_EQ(each, seen[0]);

  // Long strings of a single letter make a half-copied value visible: a mix of both letters equals
  // neither string.
  const std::string a(4096, 'a'), b(4096, 'b');
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i)
      seen[0]->SetCachedUserGuid(i % 2 ? a : b);
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string read = seen[0]->GetCachedUserGuid();
    EXPECT_TRUE(read.empty() || read == a || read == b);
  }
  writer.join();
}

}  // namespace
}  // namespace talvo::kvl::internal
