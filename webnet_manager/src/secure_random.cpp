/*
 * Reads 32-bit values from getrandom, retrying after short or interrupted reads and aborting on
 * any other error. secure_random_draw masks each value to 31 bits and rejects values until one
 * falls within 1 to DRAW_MAX.
 */
#include "secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace {

const uint32_t DRAW_MAX = 2147483646;

uint32_t read_source() {
    uint32_t value = 0;
    for (;;) {
        ssize_t got = getrandom(&value, sizeof(value), 0);
        // A short read, or one interrupted by a signal, loops back and asks again.
        if (got == static_cast<ssize_t>(sizeof(value))) {
            return value;
        }
        // Any other failure aborts instead of returning a weak value.
        if (got < 0 && errno != EINTR) {
            std::abort();
        }
    }
}

}  // namespace

uint32_t secure_random_draw() {
    // 31 bits give 0 to 2^31 - 1; rejecting both ends keeps the draw uniform.
    for (;;) {
        uint32_t value = read_source() & 0x7FFFFFFFu;
        if (value >= 1 && value <= DRAW_MAX) {
            return value;
        }
    }
}
