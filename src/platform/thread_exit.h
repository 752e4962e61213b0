#pragma once

// Work for the end of every thread of the process, for a library whose
// per-thread state the thread's end does not release by itself: a static
// OpenSSL on Windows keeps each thread's error queue and random state until
// OPENSSL_thread_stop runs on that thread, so a host that keeps the DLL
// loaded would lose a little memory with every transfer thread.

namespace orv {
namespace platform {

// hook runs on each thread that ends from now on, while the library is
// loaded (Windows: from the DLL's thread-detach notification, under the
// loader lock, so it must not wait for other threads). POSIX threads release
// such state through their keys' destructors: there it is never called.
void SetThreadExitHook(void (*hook)());

}  // namespace platform
}  // namespace orv
