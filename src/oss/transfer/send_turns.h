#pragma once

// How many parts of one transfer move their bodies at once: the transfer's
// thread count. A part gives its turn back once its body is out (an upload
// part) or about to end (a download part) and waits for the rest of its
// exchange without one, so that a spare worker starts the next part on a
// connection of its own meanwhile: on a long link every part's exchange has
// a round trip in which its own connection moves nothing, and one connection
// per thread would leave the link idle for it. One spare is enough: threads
// that share a link take turns at their round trips, and a second spare
// measured no faster while it made one more connection ramp up after every
// loss.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "oss/http/request_gate.h"
#include "oss/http/transport.h"

namespace AlibabaCloud {
namespace OSS {

// Parts overlap so only where a round trip leaves a link idle for a share of
// each part worth filling; on a LAN or loopback each thread sends its parts
// strictly one after another, as threadNum says.
constexpr int64_t kOverlapFromRoundTripUs = 10000;

// Workers for `sending` parts at once, and the spare where the round trip is
// long; never more than parts.
uint32_t WorkersFor(uint32_t sending, uint64_t parts, int64_t roundTripUs);

class SendTurns {
 public:
  // gate (not owned) must outlive this; a wait for a turn ends when it is disabled.
  SendTurns(uint32_t turns, const RequestGate& gate) : free_(turns), gate_(gate) {}
  SendTurns(const SendTurns&) = delete;
  SendTurns& operator=(const SendTurns&) = delete;

  // Waits for a free turn and takes it; false (holding none) once the client is disabled.
  bool Take();
  void Give();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  uint32_t free_;  // guarded by mutex_
  const RequestGate& gate_;
};

// A worker's turn for one attempt: taken when made, given back at the latest
// when it ends. Used on the worker's own thread only.
class SendTurn {
 public:
  explicit SendTurn(SendTurns* turns) : turns_(turns), held_(turns->Take()) {}
  ~SendTurn() { Give(); }
  SendTurn(const SendTurn&) = delete;
  SendTurn& operator=(const SendTurn&) = delete;

  bool Held() const { return held_; }
  void Give() {
    if (!held_) return;
    held_ = false;
    turns_->Give();
  }

 private:
  SendTurns* turns_;
  bool held_;
};

// Passes every call on to inner and gives the turn back once `bytes` of
// request body have been read for sending: libcurl has then handed or is
// about to hand the last of them to the connection.
class GiveTurnWhenSent : public ByteObserver {
 public:
  GiveTurnWhenSent(ByteObserver* inner, SendTurn* turn, uint64_t bytes)
      : inner_(inner), turn_(turn), bytes_(bytes) {}
  void OnBytes(size_t bytes) override;
  void OnRestart() override;

 private:
  ByteObserver* inner_;
  SendTurn* turn_;
  uint64_t bytes_;
  uint64_t seen_ = 0;
};

// Passes every call on to inner and gives the turn back once the rest of a
// response body of `bytes` would take no longer to arrive, at the rate it
// arrives now, than `leadUs`, the link's round trip (0: at its last byte):
// the next part's request, sent then, has its first byte back about when
// this body ends. (The time this body's own first byte took would not do: a
// request sent early waits behind the body before it, and each part would
// start earlier than the last until they all ran side by side.)
class GiveTurnBeforeEnd : public ByteObserver {
 public:
  GiveTurnBeforeEnd(ByteObserver* inner, SendTurn* turn, uint64_t bytes, int64_t leadUs)
      : inner_(inner), turn_(turn), bytes_(bytes), leadUs_(leadUs) {}
  void OnBytes(size_t bytes) override;
  void OnRestart() override;

 private:
  using Clock = std::chrono::steady_clock;

  ByteObserver* inner_;
  SendTurn* turn_;
  uint64_t bytes_;
  int64_t leadUs_;
  Clock::time_point firstByte_{};  // when the first body bytes came
  uint64_t seen_ = 0;
};

}  // namespace OSS
}  // namespace AlibabaCloud
