#ifndef TEST_SUPPORT_RESIDENT_MEMORY_H
#define TEST_SUPPORT_RESIDENT_MEMORY_H

#include <sys/types.h>

// A process's resident memory in KiB, as /proc tells it; 0 when it cannot be
// read. A pid of 0 is this process.
long resident_kib(pid_t pid = 0);

#endif
