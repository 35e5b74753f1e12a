// signal_cleanup.cpp: one handler for the signals that end a request, which
// deletes the temporary files held and runs the extra clean-ups.
#include "host/signal_cleanup.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

constexpr int kCleanedSignals[] = {SIGTERM, SIGPIPE, SIGHUP, SIGINT};

// A slot is free (0), being filled or emptied (1) or held (2); the handler
// deletes only held paths, whose text is complete before the state says so.
constexpr int kSlots = 8;
constexpr size_t kPathBytes = 4096;
char heldPaths[kSlots][kPathBytes];
std::atomic<int> slotState[kSlots];

constexpr int kMaxCleanups = 4;
std::atomic<void (*)()> cleanups[kMaxCleanups];

std::atomic<bool> installed{false};

void cleanUpAndEnd(int sig) {
  for (auto& cleanup : cleanups) {
    if (void (*run)() = cleanup.load()) run();
  }
  for (int slot = 0; slot < kSlots; ++slot) {
    if (slotState[slot].load() == 2) unlink(heldPaths[slot]);
  }
  signal(sig, SIG_DFL);
  raise(sig);  // delivered with the default action when the handler returns
}

void installOnce() {
  if (installed.exchange(true)) return;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = cleanUpAndEnd;
  sigemptyset(&action.sa_mask);
  for (int sig : kCleanedSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kCleanedSignals) {
    struct sigaction before;
    if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace

void HeldTemporaryFile::hold(const std::string& hostPath) {
  release();
  if (hostPath.size() >= kPathBytes) return;
  installOnce();
  for (int slot = 0; slot < kSlots; ++slot) {
    int expected = 0;
    if (!slotState[slot].compare_exchange_strong(expected, 1)) continue;
    memcpy(heldPaths[slot], hostPath.c_str(), hostPath.size() + 1);
    slotState[slot].store(2);
    slot_ = slot;
    return;
  }
}

void HeldTemporaryFile::release() {
  if (slot_ < 0) return;
  slotState[slot_].store(0);
  slot_ = -1;
}

void addSignalCleanup(void (*cleanup)()) {
  installOnce();
  for (auto& entry : cleanups) {
    void (*expected)() = nullptr;
    if (entry.load() == cleanup) return;
    if (entry.compare_exchange_strong(expected, cleanup)) return;
  }
}

CleanupSignalsBlocked::CleanupSignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanedSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

CleanupSignalsBlocked::~CleanupSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
