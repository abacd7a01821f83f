#pragma once
// Whether this build runs under a sanitizer. A live graph (the worker on the real clock
// with device and driver threads) cannot hold its real-time deadlines at a sanitizer's
// speed when many tests run side by side, so tests of live graphs skip in such builds;
// the normal build runs them, and the sanitizers still cover the same paths on the
// injected clock (worker, mailbox and transport tests).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VL_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VL_SANITIZED_BUILD 1
#endif
#endif
