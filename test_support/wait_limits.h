#ifndef TEST_SUPPORT_WAIT_LIMITS_H
#define TEST_SUPPORT_WAIT_LIMITS_H

#include <climits>

// How long tests wait. A wait for what must happen ends as soon as it has,
// so its limit only says how long a failing test takes: generous, because
// the machine may be busy with other work. The sanitizer builds run the code
// several times slower; there every limit a test gives, also a window in
// which something must not happen, is SLOWDOWN times as long.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int SLOWDOWN = 4;
#else
constexpr int SLOWDOWN = 1;
#endif

// The limit of a wait for what must happen, as a test gives it.
constexpr int MUST_HAPPEN_MS = 30000;

// A limit given in a test, in this build.
constexpr int scaled_ms(int ms) { return ms > INT_MAX / SLOWDOWN ? INT_MAX : ms * SLOWDOWN; }

#endif
