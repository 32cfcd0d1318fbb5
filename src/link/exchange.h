// Register exchanges over one socket: one request and its reply at a time (lock-step), or a
// window of requests in flight whose replies are matched to them by their echo.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "link/register_request.h"
#include "link/reply_matcher.h"
#include "link/udp_socket.h"
#include "link/wire_trace.h"

class Link {
  public:
    // Opens the socket to the device and forgets what was learnt of any device before.
    int open(const char* ip_text, int32_t port);
    int greet();
    void close() { socket_.close(); }
    void move(in_addr_t address, uint16_t port) { socket_.move(address, port); }
    void set_trace(bool on) { trace_.set_on(on); }
    void trace_window_units(int units) const { trace_.window_size(units); }

    // One request, one reply. 0 when the device accepted the request, else -1 with errno
    // (ETIMEDOUT: no reply; ECONNREFUSED: refused; EPROTO: a cut read reply). A read hands
    // back the reply's value even when the device refused it. What the replies showed about
    // the reads is added to *signs; *verdict tells how the request fared.
    int exchange(const RegisterRequest& request, uint8_t value[8], ReplySigns* signs,
                 Verdict* verdict);

    // Sends the requests in order with up to `requests_in_flight` awaiting a reply at once
    // (needs matcher().echoes()); a read's value goes to values[i]. With `names_suspects`
    // the reads that may not hold their own reply are named in the result. `tried` tells
    // whether a loss may end the window early (see the matcher's rules).
    WindowResult exchange_window(const RegisterRequest* requests, uint8_t (*values)[8], int count,
                                 int requests_in_flight, bool names_suspects, WindowTry tried);

    // After the last read of a series: waits a moment for replies still on their way,
    // passing them over; -1 when a read reply too many was among them.
    int settle_late_replies();

    const ReplyMatcher& matcher() const { return matcher_; }
    int socket_fd() const { return socket_.fd(); }

  private:
    void drain(Window* window, ReplySigns* signs);
    void pass_over(const uint8_t* datagram, ssize_t size, Window* window, ReplySigns* signs);
    ssize_t receive_reply(const RegisterRequest& request, uint8_t* reply, int capacity,
                          int64_t deadline, Window* window, ReplySigns* signs, Verdict* loss);
    void drain_abandoned_tail(Window* window);
    void send_probe(Window* window);
    int send_probe_read(const RegisterRequest& probe);
    int run_window(Window* window, uint8_t (*values)[8], int requests_in_flight);

    UdpSocket socket_;
    ReplyMatcher matcher_;
    WireTrace trace_;
};
