#pragma once

// The one result of every request-level step inside the client layer: a
// signed exchange (Attempt<HttpResponse>), one call of object_calls.h, a
// call with its retries. Whether it may be tried again, and whether the
// peer stayed silent, travel with it so that WithRetries decides alone.

#include "oss/OssClient.h"

namespace AlibabaCloud {
namespace OSS {

template <typename T>
struct [[nodiscard]] Attempt {
  bool ok = false;
  bool retriable = false;   // transport failure, 5xx, RequestTimeout, damaged data
  bool silentPeer = false;  // ended by a timeout before the peer answered anything
  T value{};
  OssError error;

  static Attempt Failed(const OssError& error, bool retriable) {
    Attempt attempt;
    attempt.error = error;
    attempt.retriable = retriable;
    return attempt;
  }
};

// A failed attempt of another kind, as a failed attempt of this one.
template <typename T, typename U>
Attempt<T> FailedAs(const Attempt<U>& failed) {
  Attempt<T> attempt = Attempt<T>::Failed(failed.error, failed.retriable);
  attempt.silentPeer = failed.silentPeer;
  return attempt;
}

}  // namespace OSS
}  // namespace AlibabaCloud
