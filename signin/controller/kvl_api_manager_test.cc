#include "signin/controller/kvl_api_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/timing.h"
#include "signin/foundation/kvl_status_code.h"

namespace {

using namespace std::chrono_literals;

class KVLApiManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Timing::SetScaleForTesting(0.001); }
  void TearDown() override { platform::Timing::SetScaleForTesting(1); }
};

TEST_F(KVLApiManagerTest, EntriesByName) {
  KVLApiManager table;
  EXPECT_TRUE(table.addElement("A"));
  EXPECT_FALSE(table.addElement("A"));  // one entry per name
  EXPECT_TRUE(table.checkEntry("A"));
  EXPECT_FALSE(table.checkEntry("B"));

  EXPECT_TRUE(table.setData("A", "text"));
  EXPECT_TRUE(table.setError(
      "A", talvo::kvl::make_error_code(talvo::kvl::KvlStatusCode::ProxyAuthenticationRequired)));
  EXPECT_EQ(table.getData("A"), "text");
  EXPECT_EQ(table.getError("A").value(), 103);
  // An absent entry stores nothing and reads empty.
  EXPECT_FALSE(table.setData("B", "x"));
  EXPECT_FALSE(table.setError("B", std::make_error_code(std::errc::io_error)));
  EXPECT_FALSE(table.setEvent("B"));
  EXPECT_EQ(table.getData("B"), "");
  EXPECT_EQ(table.getError("B"), std::error_code());
  EXPECT_EQ(table.waitForAPIEvent("B", 1000), 2);

  // A signal given before the wait is kept for it, and consumed by it.
  EXPECT_TRUE(table.setEvent("A"));
  EXPECT_EQ(table.waitForAPIEvent("A", 60000), 0);
  EXPECT_EQ(table.waitForAPIEvent("A", 1000), 1);

  EXPECT_TRUE(table.cleanResponse("A"));
  EXPECT_FALSE(table.cleanResponse("A"));
  EXPECT_FALSE(table.checkEntry("A"));
  EXPECT_EQ(table.getData("A"), "");
  // The name is free again, with a fresh entry.
  EXPECT_TRUE(table.addElement("A"));
  EXPECT_EQ(table.getData("A"), "");
  EXPECT_EQ(table.waitForAPIEvent("A", 1000), 1);
}

TEST_F(KVLApiManagerTest, ASignalFromAnotherThreadEndsTheWait) {
  platform::Timing::SetScaleForTesting(1);
  KVLApiManager table;
  ASSERT_TRUE(table.addElement("A"));
  std::thread callback([&] {
    table.setData("A", "answer");
    table.setEvent("A");
  });
  EXPECT_EQ(table.waitForAPIEvent("A", 600000), 0);
  callback.join();
  EXPECT_EQ(table.getData("A"), "answer");
}

// Every waiter is woken and answers 2 when the table goes: two on one entry,
// one whose entry was removed meanwhile. The table is freed only after they
// have all left, and nothing they hold is freed under them (ASan).
TEST_F(KVLApiManagerTest, DestructionWakesEveryWaiterWithFailure) {
  platform::Timing::SetScaleForTesting(1);
  auto table = std::make_unique<KVLApiManager>();
  ASSERT_TRUE(table->addElement("A"));
  ASSERT_TRUE(table->addElement("B"));
  std::atomic<int> waiting{0};
  auto wait = [&](const char* name) {
    return std::async(std::launch::async, [&, name] {
      ++waiting;
      return table->waitForAPIEvent(name, 600000);
    });
  };
  auto first = wait("A");
  auto second = wait("A");
  auto removed = wait("B");
  while (waiting.load() < 3)
    std::this_thread::sleep_for(1ms);
  // Give the waiters time to be inside their waits; a waiter not yet there
  // finds the table closing and answers 2 all the same.
  std::this_thread::sleep_for(20ms);
  table->cleanResponse("B");
  table.reset();
  EXPECT_EQ(first.get(), 2);
  EXPECT_EQ(second.get(), 2);
  EXPECT_EQ(removed.get(), 2);
}

TEST_F(KVLApiManagerTest, NothingIsAddedOrAwaitedOnceShutDown) {
  KVLApiManager table;
  ASSERT_TRUE(table.addElement("A"));
  table.setEvent("A");
  table.shutDown();
  EXPECT_FALSE(table.addElement("B"));
  EXPECT_EQ(table.waitForAPIEvent("A", 1000), 2);  // even with a signal pending
  EXPECT_TRUE(table.cleanResponse("A"));
}

}  // namespace
