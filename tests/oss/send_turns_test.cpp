// The turns that bound how many parts of a transfer move bodies at once: no
// more than the turns are held, a given-back turn goes to a waiting worker,
// a stop ends every wait, and an upload part gives its turn back once its
// whole body has been read for sending.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "oss/http/request_gate.h"
#include "oss/transfer/send_turns.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

using std::chrono::milliseconds;

// Takes a turn on another thread; the future says whether it got one.
std::future<bool> TakeElsewhere(SendTurns* turns) {
  return std::async(std::launch::async, [turns] {
    SendTurn turn(turns);
    return turn.Held();
  });
}

TEST(SendTurns, NoMoreThanTheTurnsAreHeldAndAGivenTurnGoesToAWaiter) {
  RequestGate gate;
  SendTurns turns(2, gate);
  SendTurn first(&turns);
  SendTurn second(&turns);
  ASSERT_TRUE(first.Held() && second.Held());
  auto third = TakeElsewhere(&turns);
  EXPECT_EQ(third.wait_for(milliseconds(200)), std::future_status::timeout);
  second.Give();
  second.Give();  // a second give of the same turn frees nothing more
  ASSERT_EQ(third.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(third.get());
  // The third worker's turn went back when its attempt ended: one is free.
  auto fourth = TakeElsewhere(&turns);
  ASSERT_EQ(fourth.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(fourth.get());
}

TEST(SendTurns, AStopEndsTheWaitWithoutATurn) {
  RequestGate gate;
  SendTurns turns(1, gate);
  SendTurn held(&turns);
  auto waiting = TakeElsewhere(&turns);
  gate.Disable();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  held.Give();
  SendTurn afterStop(&turns);
  EXPECT_FALSE(afterStop.Held());
}

TEST(SendTurns, AnUploadPartGivesItsTurnBackOnceItsBodyIsRead) {
  RequestGate gate;
  SendTurns turns(1, gate);
  SendTurn turn(&turns);
  GiveTurnWhenSent observer(nullptr, &turn, 1000);
  observer.OnBytes(600);
  observer.OnRestart();  // a resend starts counting again
  observer.OnBytes(600);
  EXPECT_TRUE(turn.Held());
  observer.OnBytes(400);
  EXPECT_FALSE(turn.Held());
}

}  // namespace
}  // namespace OSS
}  // namespace AlibabaCloud
