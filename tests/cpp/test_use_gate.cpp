#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/use_gate.hpp"

using namespace talvex::core;

namespace {

bool can_change(UseGate& gate) {
  return gate.try_change([] {});
}

// Waits until `flag` is set, for at most a few seconds.
bool becomes_set(const std::atomic<bool>& flag) {
  for (int i = 0; i < 5000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag.load();
}

}  // namespace

// A hold waits for the uses in progress, then has the gate alone: uses that arrive wait for it,
// and whatever must not wait (a change, a lone use, a use unless held) is refused meanwhile.
TEST(UseGateHold, WaitsForUsesAndHasTheGateAlone) {
  UseGate gate;
  gate.enter();
  std::atomic<bool> held{false}, let_go{false}, reader_in{false};
  std::thread holder([&] {
    gate.hold();
    held = true;
    while (!let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gate.leave();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(held.load()) << "the hold began while a use was in progress";
  gate.leave();
  ASSERT_TRUE(becomes_set(held));

  EXPECT_FALSE(can_change(gate));
  EXPECT_THROW(gate.enter_alone("alone"), std::runtime_error);
  EXPECT_THROW(gate.enter_unless_held("unless held"), std::runtime_error);
  std::thread reader([&] {
    const GateUse use(gate);
    reader_in = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(reader_in.load()) << "a use began during the hold";
  let_go = true;
  holder.join();
  ASSERT_TRUE(becomes_set(reader_in));
  reader.join();
  EXPECT_TRUE(can_change(gate));

  gate.enter();  // uses unless held go along with plain ones
  gate.enter_unless_held("unless held");
  EXPECT_FALSE(can_change(gate));
  gate.leave();
  gate.leave();
  EXPECT_TRUE(can_change(gate));
}

// In a child forked while another thread holds one gate and uses another, neither is held; the
// forking thread's own hold and use are kept, and end there as they would have in the parent.
TEST(UseGateHold, ChildForkedMeanwhileKeepsOnlyTheForkingThreadsUses) {
  UseGate lost_hold, lost_use, own_hold, own_use;
  std::atomic<bool> ready{false}, done{false};
  std::thread other([&] {
    lost_hold.hold();
    lost_use.enter();
    ready = true;
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lost_use.leave();
    lost_hold.leave();
  });
  ASSERT_TRUE(becomes_set(ready));
  own_hold.hold();
  own_use.enter();
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(5);
    int failures = 0;
    failures += !can_change(lost_hold) + !can_change(lost_use);
    failures += can_change(own_hold) + can_change(own_use);
    own_hold.leave();
    own_use.leave();
    failures += !can_change(own_hold) + !can_change(own_use);
    lost_hold.hold();  // would wait for good were the lost hold kept
    lost_hold.leave();
    _exit(failures);
  }
  own_use.leave();
  own_hold.leave();
  done = true;
  other.join();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "checks that failed in the child";
}
