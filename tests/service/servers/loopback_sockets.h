// TCP sockets on 127.0.0.1 for the test servers: finding a free port and knocking on one.
#pragma once

// A socket bound to a free loopback port and not listening, so that connecting to it is
// refused while it is open. Its descriptor, and the port in *port; -1 (and 0) on failure.
// The caller closes it.
int BindFreeLoopbackPort(int* port);

// A socket connected to `port` on loopback, or on the IPv4 `address` of a network that the
// test made itself; -1 when the connection fails. The caller closes it.
int ConnectToLoopback(int port, const char* address = "127.0.0.1");
