#ifndef WEBNET_MANAGER_SECURE_RANDOM_H
#define WEBNET_MANAGER_SECURE_RANDOM_H

#include <cstdint>

// Keys that attach connections to sessions must not be guessable, so they come
// from the operating system's secure random source.
//
// One draw: a uniformly distributed value from 1 to 2,147,483,646. Aborts the
// process when the source fails, since continuing would hand out
// predictable keys.
uint32_t secure_random_draw();

#endif
