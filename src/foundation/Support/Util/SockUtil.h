// Socket helpers shared by the plain-function session layers.
//
// Service and host look-up with the distribution network's built-in ports,
// name validation, the numbered socket options both session layers use, IPv4
// bind, zero-timeout readiness polls and the non-blocking connect check. They
// keep no state and may run on any thread; failures leave errno to the caller.
#pragma once

#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 when maxLength >= 0 and name is non-empty, printable and at most maxLength
// characters long; else -1.
int kvt_sockValidName(const char* name, int maxLength);

// TCP port of a service, in network byte order in the low 16 bits, or -1:
// its decimal value when 1..65535, the services database, then the built-in
// "velmora_sink" 8101, "velmora_src" 8102, "velmora_dbms" 8103 and
// "velmora_wztq" 8500. A null name gives -1.
int kvt_sockServByName(const char* name);

// IPv4 address of a host in network byte order: 0, or -1 when it cannot be
// resolved. Null, "" and "localhost" give 127.0.0.1 without a look-up; the
// resolver's work buffer grows while it answers ERANGE.
int kvt_sockHostByName(const char* name, in_addr_t* address);

// Option codes: 1 blocking (non-zero clears O_NONBLOCK), 2 SO_LINGER (on with
// the value as time when non-zero), 3 SO_REUSEADDR, 4 SO_RCVBUF, 5 SO_SNDBUF,
// 6 close-on-exec, 7 TCP_NODELAY. 1 on success; -1 for another code or a
// failed call.
int kvt_sockSetOpt(int fd, int code, int value);

// Binds fd to address:port (both in network byte order). 1 or -1.
int kvt_sockBind(in_addr_t address, int port, int fd);

// poll of one descriptor with a zero time-out: poll's count (0 or 1); an
// interrupted or would-block poll gives 0, another failure -1.
int kvt_sockPollNow(int fd, short events);

// A non-blocking connect: 1 completed, 0 still connecting, -1 failed.
int kvt_sockConnected(int fd);

// Soft limit on open descriptors, or -1.
int kvt_sockLimit(void);

#ifdef __cplusplus
}
#endif
