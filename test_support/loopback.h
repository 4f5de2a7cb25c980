#ifndef TEST_SUPPORT_LOOPBACK_H
#define TEST_SUPPORT_LOOPBACK_H

// Ports of 127.0.0.1 for tests and benchmarks.

// A port free for TCP and UDP and kept for this process: no other test
// process is given it, and the system gives it to no socket of its own
// choosing; 0 when none was found.
unsigned short free_port();
// The first of `count` consecutive such ports, for a listener that takes the
// ports after the one it was given; 0 when no such run was found.
unsigned short free_ports(unsigned short count);
// A port free for UDP (and TCP), kept as free_port() keeps it.
unsigned short free_udp_port();
// Whether a TCP connect to the port succeeds.
bool port_accepts(unsigned short port);
// A TCP socket connected to the port (the caller closes it); -1 when the
// connect fails.
int loopback_connect(unsigned short port);

#endif
