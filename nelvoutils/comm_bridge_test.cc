#include "nelvoutils/comm_bridge.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine_names.h"
#include "platform/spawn.h"
#include "platform/timing.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kName[] = "bridge-under-test";
constexpr int32_t kQuitType = 99;  // makes an echoing peer exit without closing
constexpr uid_t kNobody = 65534;
// How long either end waits for the other when that wait is not under test: ten real seconds
// at the tests' scale, so a loaded machine never runs out of time (a connection that can be
// made is made at once).
constexpr uint32_t kConnectWaitMs = 1'000'000;
const std::string kPeerConnectWait = "--timeout=" + std::to_string(kConnectWaitMs);

// The other process of a test: the peer program in one of its modes.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    args.insert(args.begin(), build_paths::kBridgeTestPeer);
    platform::SpawnRequest request;
    request.argv = std::move(args);
    pid_ = platform::StartProcess(request);
  }
  ~Peer() {
    if (pid_) {
      kill(*pid_, SIGKILL);
      platform::WaitForProcess(*pid_);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool started() const { return pid_.has_value(); }

  // The peer's exit code; -1 when it was killed or cannot be waited for.
  int Wait() {
    if (!pid_)
      return -1;
    std::optional<platform::ProcessExit> exit = platform::WaitForProcess(*pid_);
    pid_.reset();
    return exit && exit->exited ? exit->code : -1;
  }

 private:
  std::optional<pid_t> pid_;
};

using testsupport::WaitUntil;

// The next packet the bridge queues, waiting up to five seconds.
std::optional<CBPacket> NextPacket(CommBridge& bridge) {
  CBPacket packet;
  int result = 1;
  WaitUntil([&] { return (result = bridge.readMessage(packet)) != 1; });
  if (result != 0)
    return std::nullopt;
  return packet;
}

CBPacket Packet(int32_t type, std::string payload) {
  return CBPacket{type, kCBPacketNone, 0, std::move(payload)};
}

void CountCall(void* counter) {
  ++*static_cast<std::atomic<int>*>(counter);
}

bool Exists(const std::string& path) {
  return testsupport::Inspect(path).exists;
}

// Every test has pipes of its own: the machine-wide prefix is a folder of the
// test whose "tmp" is as open as the real one, so a plain-user peer can make
// its FIFOs there.
class CommBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Timing::SetScaleForTesting(0.01);
    platform::SetMachineWidePrefixForTesting(dir_.path());
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp().c_str(), 0700), 0);
    ASSERT_EQ(chmod(tmp().c_str(), 01777), 0);
  }
  void TearDown() override {
    platform::SetMachineWidePrefixForTesting("");
    platform::Timing::SetScaleForTesting(1);
  }

  std::string tmp() const { return dir_ / "tmp"; }
  std::string pipe(const std::string& suffix) const { return tmp() + "/" + kName + suffix; }

  std::unique_ptr<Peer> StartPeer(std::vector<std::string> args) {
    args.push_back("--prefix=" + dir_.path());
    args.push_back(std::string("--name=") + kName);
    auto peer = std::make_unique<Peer>(std::move(args));
    EXPECT_TRUE(peer->started());
    return peer;
  }

  // A joining peer that arrives after this end is waiting.
  int ConnectFirst(CommBridge& bridge, std::unique_ptr<Peer>& peer, const std::string& mode,
                   CommBridgeCallback callback = nullptr, void* userData = nullptr) {
    peer = StartPeer({"--mode=" + mode, "--context=3", "--delay=100", kPeerConnectWait});
    return bridge.initCommBridge(CBPipeContextFirst, kName, true, kConnectWaitMs, callback,
                                 userData);
  }

  testsupport::TempDir dir_;
};

TEST_F(CommBridgeTest, ConnectsWithEitherEndFirstAndCarriesPacketsInOrder) {
  for (bool peerFirst : {true, false}) {
    SCOPED_TRACE(peerFirst ? "peer first" : "this end first");
    CommBridge bridge;
    std::atomic<int> calls{0};
    std::unique_ptr<Peer> peer;
    if (peerFirst) {
      peer = StartPeer({"--mode=echo", "--context=1", kPeerConnectWait});
      ASSERT_TRUE(WaitUntil([&] { return Exists(pipe("_IN")) && Exists(pipe("_OUT")); }));
      ASSERT_EQ(bridge.initCommBridge(CBPipeContextJoining, kName, true, kConnectWaitMs, &CountCall,
                                      &calls),
                0);
    } else {
      ASSERT_EQ(ConnectFirst(bridge, peer, "echo", &CountCall, &calls), 0);
    }
    // Whoever made the FIFOs made them private.
    EXPECT_EQ(testsupport::Inspect(pipe("_IN")).mode, 0600u);
    EXPECT_EQ(testsupport::Inspect(pipe("_OUT")).mode, 0600u);

    CBPacket empty = Packet(1, "stale");
    EXPECT_EQ(bridge.readMessage(empty), 1);
    EXPECT_EQ(empty.type, kCBPacketNone);
    EXPECT_EQ(empty.id, kCBPacketNone);
    EXPECT_EQ(empty.length, 0u);
    EXPECT_EQ(empty.payload, "");

    const std::vector<std::pair<int32_t, std::string>> sent = {
        {CB_PktID_WorkflowState, "one"}, {CB_PktID_ProxyData, "<proxy/>"}, {CB_PktID_Init, ""}};
    for (const auto& [type, payload] : sent) {
      CBPacket packet = Packet(type, payload);
      packet.length = 12345;  // never trusted: the bridge writes the real length
      ASSERT_EQ(bridge.sendMessage(packet), 0);
    }
    for (const auto& [type, payload] : sent) {
      std::optional<CBPacket> echoed = NextPacket(bridge);
      ASSERT_TRUE(echoed);
      EXPECT_EQ(echoed->type, type);
      EXPECT_EQ(echoed->id, kCBPacketNone);
      EXPECT_EQ(echoed->payload, payload);
      EXPECT_EQ(echoed->length, payload.size() + 1);
    }
    // The callback follows the queueing of each packet, so it may come just after the read.
    EXPECT_TRUE(WaitUntil([&] { return calls.load() >= 3; }));
    EXPECT_EQ(calls.load(), 3);

    EXPECT_EQ(bridge.closeBridge(), 0);
    EXPECT_EQ(peer->Wait(), 0);  // it saw the connection end
    // The end that made the FIFOs removed them.
    EXPECT_FALSE(Exists(pipe("_IN")));
    EXPECT_FALSE(Exists(pipe("_OUT")));
  }
}

TEST_F(CommBridgeTest, GivesUpWhenNoPeerComes) {
  struct Case {
    bool wait;
    uint32_t timeoutMs;
    int64_t atLeastMs, below;  // nominal time spent
    double scale;
  } cases[] = {
      {true, 3000, 3000, 10000, 0.1},   // six attempts of 500 ms
      {false, 60000, 500, 10000, 0.1},  // one attempt only
      {true, 400, 0, 500, 1.0},         // no attempt at all: at full speed, the work has 500 ms
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeoutMs);
    platform::Timing::SetScaleForTesting(c.scale);
    CommBridge bridge;
    int64_t start = platform::Timing::NowMs();
    EXPECT_EQ(
        bridge.initCommBridge(CBPipeContextFirst, kName, c.wait, c.timeoutMs, nullptr, nullptr), 4);
    int64_t spent = platform::Timing::NowMs() - start;
    EXPECT_GE(spent, c.atLeastMs);
    EXPECT_LT(spent, c.below);
    EXPECT_FALSE(Exists(pipe("_IN")));
    EXPECT_FALSE(Exists(pipe("_OUT")));
    CBPacket packet;
    EXPECT_EQ(bridge.readMessage(packet), -4);
    EXPECT_EQ(bridge.sendMessage(Packet(1, "x")), -4);
  }
}

TEST_F(CommBridgeTest, RefusesBadArguments) {
  CommBridge bridge;
  EXPECT_EQ(bridge.initCommBridge(CBPipeContextFirst, "", false, 0, nullptr, nullptr), -7);
  for (int context : {0, 5, -1})
    EXPECT_EQ(bridge.initCommBridge(context, kName, false, 0, nullptr, nullptr), -7) << context;
  EXPECT_FALSE(Exists(pipe("_IN")));
  EXPECT_FALSE(Exists(pipe("_OUT")));
}

TEST_F(CommBridgeTest, CarriesTheLargestPayloadBothWaysAndRefusesOneByteMore) {
  CommBridge bridge;
  std::unique_ptr<Peer> peer;
  ASSERT_EQ(ConnectFirst(bridge, peer, "echo"), 0);

  std::string largest(kCBMaxFrameLength - 1, 'a');
  for (size_t i = 0; i < largest.size(); i += 997)
    largest[i] = static_cast<char>('b' + i % 23);
  ASSERT_EQ(bridge.sendMessage(Packet(CB_PktID_WorkflowState, largest)), 0);
  EXPECT_EQ(bridge.sendMessage(Packet(CB_PktID_WorkflowState, largest + "z")), 2);
  ASSERT_EQ(bridge.sendMessage(Packet(CB_PktID_TvdVersion, "after")), 0);

  std::optional<CBPacket> echoed = NextPacket(bridge);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->length, kCBMaxFrameLength);
  EXPECT_TRUE(echoed->payload == largest);
  // Nothing of the refused packet reached the pipe.
  echoed = NextPacket(bridge);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->type, CB_PktID_TvdVersion);
  EXPECT_EQ(echoed->payload, "after");

  EXPECT_EQ(bridge.closeBridge(), 0);
  EXPECT_EQ(peer->Wait(), 0);
}

TEST_F(CommBridgeTest, QueuesTerminateWhenThePeerExits) {
  CommBridge bridge;
  std::atomic<int> calls{0};
  std::unique_ptr<Peer> peer;
  ASSERT_EQ(ConnectFirst(bridge, peer, "echo", &CountCall, &calls), 0);
  ASSERT_EQ(bridge.sendMessage(Packet(CB_PktID_TvdVersion, "before")), 0);
  ASSERT_EQ(bridge.sendMessage(Packet(kQuitType, "")), 0);
  EXPECT_EQ(peer->Wait(), 0);

  // What arrived before the peer left stays readable, then the bridge's own packet.
  std::optional<CBPacket> packet = NextPacket(bridge);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->payload, "before");
  packet = NextPacket(bridge);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->type, CB_PktID_Terminate);
  EXPECT_EQ(packet->id, kCBPacketNone);
  EXPECT_EQ(packet->payload, "Pipe is closed on other end or is invalid");
  EXPECT_EQ(packet->length, packet->payload.size() + 1);
  EXPECT_TRUE(WaitUntil([&] { return calls.load() >= 2; }));
  EXPECT_EQ(calls.load(), 2);

  EXPECT_FALSE(bridge.isInitialized());
  EXPECT_EQ(bridge.sendMessage(Packet(CB_PktID_TvdVersion, "late")), -4);
  CBPacket none;
  EXPECT_EQ(bridge.readMessage(none), -4);
  // The bridge made the FIFOs and removed them when the connection ended.
  EXPECT_FALSE(Exists(pipe("_IN")));
  EXPECT_EQ(bridge.closeBridge(), 0);
}

TEST_F(CommBridgeTest, MalformedLengthFromThePeerEndsTheConnection) {
  for (uint32_t length : {0u, kCBMaxFrameLength + 1, 0xffffffffu}) {
    SCOPED_TRACE(length);
    CommBridge bridge;
    auto peer = StartPeer({"--mode=raw", "--length=" + std::to_string(length)});
    ASSERT_EQ(
        bridge.initCommBridge(CBPipeContextFirst, kName, true, kConnectWaitMs, nullptr, nullptr),
        0);
    std::optional<CBPacket> packet = NextPacket(bridge);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->type, CB_PktID_Terminate);
    EXPECT_EQ(packet->payload, "Pipe is closed on other end or is invalid");
    EXPECT_FALSE(bridge.isInitialized());
    EXPECT_EQ(bridge.closeBridge(), 0);
    EXPECT_EQ(peer->Wait(), 0);  // it saw this end close
  }
}

TEST_F(CommBridgeTest, JoinsPipesOfAPlainUserPeerOnlyWhenThatPeerIsExpected) {
  auto peer = StartPeer(
      {"--mode=echo", "--context=1", kPeerConnectWait, "--uid=" + std::to_string(kNobody)});
  ASSERT_TRUE(WaitUntil([&] { return Exists(pipe("_IN")) && Exists(pipe("_OUT")); }));
  EXPECT_EQ(testsupport::Inspect(pipe("_IN")).uid, kNobody);
  EXPECT_EQ(testsupport::Inspect(pipe("_OUT")).mode, 0600u);

  CommBridge bridge;
  EXPECT_EQ(bridge.initCommBridge(CBPipeContextJoining, kName, true, 10000, nullptr, nullptr), -4);
  EXPECT_TRUE(Exists(pipe("_IN")));  // refused, and left as it was

  bridge.setExpectedPeerUid(kNobody);
  ASSERT_EQ(
      bridge.initCommBridge(CBPipeContextJoining, kName, true, kConnectWaitMs, nullptr, nullptr),
      0);
  ASSERT_EQ(bridge.sendMessage(Packet(CB_PktID_Init, "<init/>")), 0);
  std::optional<CBPacket> echoed = NextPacket(bridge);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->payload, "<init/>");
  EXPECT_EQ(bridge.closeBridge(), 0);
  EXPECT_EQ(peer->Wait(), 0);
  EXPECT_FALSE(Exists(pipe("_IN")));  // the peer made them and removed them
}

// A root end that makes the FIFOs first hands them to the plain user of its
// peer; without that the peer cannot open them.
TEST_F(CommBridgeTest, HandsTheFifosItMakesToThePeersUser) {
  for (bool handOver : {false, true}) {
    SCOPED_TRACE(handOver ? "handed over" : "kept");
    CommBridge bridge;
    if (handOver)
      bridge.setMadeFifoOwner(kNobody);
    std::atomic<int> result{1000};
    std::thread first([&] {
      result =
          bridge.initCommBridge(CBPipeContextFirst, kName, true, kConnectWaitMs, nullptr, nullptr);
    });
    ASSERT_TRUE(WaitUntil([&] { return Exists(pipe("_IN")) && Exists(pipe("_OUT")); }));
    auto peer = StartPeer(
        {"--mode=echo", "--context=3", kPeerConnectWait, "--uid=" + std::to_string(kNobody)});
    if (!handOver) {
      EXPECT_EQ(peer->Wait(), 2);  // root's 0600 FIFOs are closed to it
      bridge.closeBridge();
      first.join();
      EXPECT_EQ(result, 4);
      EXPECT_FALSE(Exists(pipe("_IN")));
      continue;
    }
    first.join();
    ASSERT_EQ(result, 0);
    for (const char* suffix : {"_IN", "_OUT"}) {
      const auto facts = testsupport::Inspect(pipe(suffix));
      EXPECT_EQ(facts.uid, kNobody) << suffix;
      EXPECT_EQ(facts.mode, 0600u) << suffix;
    }
    ASSERT_EQ(bridge.sendMessage(Packet(CB_PktID_Init, "<init/>")), 0);
    std::optional<CBPacket> echoed = NextPacket(bridge);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->payload, "<init/>");
    EXPECT_EQ(bridge.closeBridge(), 0);
    EXPECT_EQ(peer->Wait(), 0);
    EXPECT_FALSE(Exists(pipe("_IN")));  // made here, removed here
  }
}

TEST_F(CommBridgeTest, RefusesWhatIsNotAPrivateFifoAtAPipePath) {
  const std::string elsewhere = dir_ / "elsewhere";
  struct Kind {
    const char* name;
    std::function<void(const std::string&)> make;
  } kinds[] = {
      {"FIFO of a third user",
       [](const std::string& path) {
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         ASSERT_EQ(chown(path.c_str(), 12345, 12345), 0);
       }},
      {"regular file", [](const std::string& path) { testsupport::WriteFile(path, "keep"); }},
      {"symbolic link to a FIFO",
       [&](const std::string& path) {
         ASSERT_EQ(mkfifo(elsewhere.c_str(), 0600), 0);
         ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
       }},
      {"FIFO with a second link",
       [&](const std::string& path) {
         ASSERT_EQ(mkfifo(elsewhere.c_str(), 0600), 0);
         ASSERT_EQ(link(elsewhere.c_str(), path.c_str()), 0);
       }},
  };
  // Context 1 writes "_OUT" and reads "_IN".
  for (const char* suffix : {"_OUT", "_IN"}) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(kind.name) + " at " + suffix);
      const std::string target = pipe(suffix);
      const std::string other = pipe(suffix == std::string("_OUT") ? "_IN" : "_OUT");
      kind.make(target);
      testsupport::FileFacts before = testsupport::Inspect(target);
      struct stat beforeStat {};
      ASSERT_EQ(lstat(target.c_str(), &beforeStat), 0);

      CommBridge bridge;
      EXPECT_EQ(bridge.initCommBridge(CBPipeContextFirst, kName, true, 1000, nullptr, nullptr), -4);
      struct stat afterStat {};
      ASSERT_EQ(lstat(target.c_str(), &afterStat), 0);
      EXPECT_EQ(afterStat.st_ino, beforeStat.st_ino);
      EXPECT_EQ(testsupport::Inspect(target).uid, before.uid);
      if (std::string(kind.name) == "regular file") {
        EXPECT_EQ(testsupport::ReadFile(target), "keep");
      }
      EXPECT_FALSE(Exists(other));  // a FIFO made for this attempt does not stay

      unlink(target.c_str());
      unlink(elsewhere.c_str());
    }
  }
}

TEST_F(CommBridgeTest, CloseIsPromptWhileThePeerIsSilent) {
  CommBridge bridge;
  std::unique_ptr<Peer> peer;
  // The peer keeps both pipes open and neither sends nor closes.
  ASSERT_EQ(ConnectFirst(bridge, peer, "hold"), 0);
  std::this_thread::sleep_for(50ms);  // the reader is waiting for a header now
  auto start = Clock::now();
  EXPECT_EQ(bridge.closeBridge(), 0);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE(Exists(pipe("_IN")));
}

TEST_F(CommBridgeTest, CloseEndsAConnectThatIsStillWaiting) {
  CommBridge bridge;
  std::atomic<int> result{0};
  // Ten minutes of nominal waiting, six real seconds at this scale.
  std::thread connecting([&] {
    result = bridge.initCommBridge(CBPipeContextFirst, kName, true, 600000, nullptr, nullptr);
  });
  ASSERT_TRUE(WaitUntil([&] { return Exists(pipe("_IN")); }));
  auto start = Clock::now();
  EXPECT_EQ(bridge.closeBridge(), 0);
  connecting.join();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(result.load(), 4);
  EXPECT_FALSE(Exists(pipe("_IN")));
  EXPECT_FALSE(Exists(pipe("_OUT")));
}

TEST_F(CommBridgeTest, ReconnectsAfterEitherKindOfClose) {
  CommBridge bridge;
  std::atomic<int> firstCalls{0}, secondCalls{0};
  std::unique_ptr<Peer> peer;
  ASSERT_EQ(ConnectFirst(bridge, peer, "echo", &CountCall, &firstCalls), 0);
  // A second init on a connected bridge only takes over the callback.
  EXPECT_EQ(
      bridge.initCommBridge(CBPipeContextJoining, "other", false, 0, &CountCall, &secondCalls), 5);
  EXPECT_TRUE(bridge.isInitialized());
  ASSERT_EQ(bridge.sendMessage(Packet(CB_PktID_TvdVersion, "1")), 0);
  ASSERT_TRUE(NextPacket(bridge));
  EXPECT_TRUE(WaitUntil([&] { return secondCalls.load() >= 1; }));
  EXPECT_EQ(firstCalls.load(), 0);
  EXPECT_EQ(secondCalls.load(), 1);
  EXPECT_EQ(bridge.closeBridge(), 0);
  EXPECT_EQ(peer->Wait(), 0);

  // Closed by its owner, then closed by itself when the peer leaves.
  for (const char* round : {"after closeBridge", "after the peer left"}) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ConnectFirst(bridge, peer, "echo"), 0);
    ASSERT_EQ(bridge.sendMessage(Packet(CB_PktID_TvdVersion, round)), 0);
    std::optional<CBPacket> echoed = NextPacket(bridge);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->payload, round);
    ASSERT_EQ(bridge.sendMessage(Packet(kQuitType, "")), 0);
    EXPECT_EQ(peer->Wait(), 0);
    echoed = NextPacket(bridge);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->type, CB_PktID_Terminate);
  }
  EXPECT_EQ(bridge.closeBridge(), 0);
}

TEST_F(CommBridgeTest, DestructorClosesABridgeLeftOpen) {
  auto bridge = std::make_unique<CommBridge>();
  std::unique_ptr<Peer> peer;
  ASSERT_EQ(ConnectFirst(*bridge, peer, "silent"), 0);
  ASSERT_EQ(bridge->sendMessage(Packet(CB_PktID_TvdVersion, "hello")), 0);
  bridge.reset();
  EXPECT_EQ(peer->Wait(), 0);
  EXPECT_FALSE(Exists(pipe("_IN")));
  EXPECT_FALSE(Exists(pipe("_OUT")));
}

}  // namespace
