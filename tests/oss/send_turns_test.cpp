// The turns that bound how many parts of a transfer move bodies at once: no
// more than the turns are held, a given-back turn goes to a waiting worker,
// a stop ends every wait, an upload part gives its turn back once its whole
// body has been read for sending, and a download part one round trip before
// its body ends.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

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

// The rest of this body arrives within about a millisecond of the last
// chunk (50 bytes after 950 came in 20 ms or a little more): with a round
// trip of 40 ms known the turn goes back, with none it stays to the end.
TEST(SendTurns, ADownloadPartGivesItsTurnBackOneRoundTripBeforeItsEnd) {
  for (int64_t leadUs : {int64_t{0}, int64_t{40000}}) {
    SCOPED_TRACE("round trip " + std::to_string(leadUs) + " us");
    RequestGate gate;
    SendTurns turns(1, gate);
    SendTurn turn(&turns);
    GiveTurnBeforeEnd observer(nullptr, &turn, 1000, leadUs);
    observer.OnBytes(900);
    std::this_thread::sleep_for(milliseconds(20));
    observer.OnBytes(50);
    EXPECT_EQ(turn.Held(), leadUs == 0);
    observer.OnBytes(50);
    EXPECT_FALSE(turn.Held());
  }
}

}  // namespace
}  // namespace OSS
}  // namespace AlibabaCloud
