// The greeting: the first datagram of a run, and the device's answer that opens the link.
#pragma once

#include "link/udp_socket.h"

// Sends the greeting and waits out its second for the answer ("connectok" at offsets 3 to 11);
// any other datagram meanwhile (a stray from another program) is passed over. Prints
// "connect success!" or the connect-failed line. On success the socket is connected to the
// device that answered, so that from then on only its datagrams are taken.
int greet(UdpSocket* socket);
