#include "platform/termination_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace platform {
namespace {

// The write end of the running watcher's pipe, for the handler; -1 without one.
std::atomic<int> g_handlerPipe{-1};

// Runs on a thread that has the signals unblocked: a library's thread made
// before the installer blocked them.
void OnTerminationSignal(int signal) {
  const int fd = g_handlerPipe.load();
  if (fd >= 0) {
    const char number = static_cast<char>(signal);
    [[maybe_unused]] ssize_t wrote = write(fd, &number, 1);
  }
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

bool SignalIgnored(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

TerminationSignalWatcher::TerminationSignalWatcher(std::function<void(int)> handler)
    : handler_(std::move(handler)) {
  // One the run was started to ignore stays ignored: blocked, the kernel
  // keeps it pending rather than dropping it, so the signalfd must not ask
  // for it.
  sigset_t set = TerminationSignals();
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    if (SignalIgnored(signal))
      sigdelset(&set, signal);
  }
  // Non-blocking: a signal wakes the signalfd's readers as it is sent, yet a
  // thread that does not block it may take it first (through the handler),
  // and a blocking read would then wait for good with the pipe unread.
  signals_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  stop_ = eventfd(0, EFD_CLOEXEC);
  int handled[2] = {-1, -1};
  if (signals_ < 0 || stop_ < 0 || pipe2(handled, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (signals_ >= 0)
      close(signals_);
    signals_ = -1;
    return;
  }
  handled_[0] = handled[0];
  handled_[1] = handled[1];
  g_handlerPipe.store(handled_[1]);
  // A signal the process gets while every thread of ours blocks it waits
  // for the signalfd; one a thread that does not block it gets (a library
  // may start threads before main) comes through the handler.
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    if (!SignalIgnored(signal))
      sigaction(signal, &action, nullptr);
  }
  thread_ = std::thread([this] { run(); });
}

TerminationSignalWatcher::~TerminationSignalWatcher() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t wrote = write(stop_, &one, sizeof one);
    thread_.join();
  }
  // The handler stays (the process is ending): it has nowhere to write now.
  g_handlerPipe.store(-1);
  for (int fd : {signals_, stop_, handled_[0], handled_[1]}) {
    if (fd >= 0)
      close(fd);
  }
}

void TerminationSignalWatcher::setHandler(std::function<void(int)> handler) {
  std::lock_guard lock(handlerMutex_);
  handler_ = std::move(handler);
}

void TerminationSignalWatcher::run() {
  struct pollfd waits[3] = {{signals_, POLLIN, 0}, {handled_[0], POLLIN, 0}, {stop_, POLLIN, 0}};
  for (;;) {
    if (poll(waits, 3, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (waits[2].revents != 0)
      return;
    int signal = 0;
    if (waits[0].revents != 0) {
      struct signalfd_siginfo info {};
      if (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        signal = static_cast<int>(info.ssi_signo);
    } else if (waits[1].revents != 0) {
      char number = 0;
      if (read(handled_[0], &number, 1) == 1)
        signal = number;
    }
    if (signal == 0)
      continue;
    std::lock_guard lock(handlerMutex_);
    if (handler_)
      handler_(signal);
  }
}

}  // namespace platform
