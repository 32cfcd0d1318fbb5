// Register exchanges over one socket: one request and its reply at a time (lock-step), or a
// window of requests in flight whose replies are matched to them by their echo.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "link/register_request.h"
#include "link/reply_matcher.h"
#include "link/udp_socket.h"
#include "link/window_size.h"
#include "link/wire_trace.h"

// Datagrams passed over while a window's request was awaited. When that request is found lost
// and its unit goes again, they are offered once more, in the order they came, to the requests
// after it: the replies to those came first and must not be lost with it.
class HeldReplies {
  public:
    static constexpr int CAPACITY = 2 * MAX_REQUESTS_IN_FLIGHT;
    static constexpr int DATAGRAM_SIZE = 22;  // a read reply, the longest taken

    void hold(const uint8_t* datagram, ssize_t size);
    // Forgets what was held (a reply was taken: those came before it); what waits to be offered
    // again stays.
    void forget_held();
    // What was held goes first among the datagrams to offer again.
    void offer_again();
    // The next datagram to offer again, its size; -1 when none.
    ssize_t next(uint8_t* datagram, int capacity);
    int waiting() const { return replay_ - replay_next_; }
    // Whether every datagram passed over since the last reply taken was held, and room is left
    // to offer them again.
    bool can_offer_again() const;
    void clear() { held_ = replay_ = replay_next_ = 0, overflowed_ = false; }

  private:
    uint8_t held_bytes_[CAPACITY][DATAGRAM_SIZE];
    int16_t held_sizes_[CAPACITY];
    int held_ = 0;
    uint8_t replay_bytes_[CAPACITY][DATAGRAM_SIZE];
    int16_t replay_sizes_[CAPACITY];
    int replay_ = 0;
    int replay_next_ = 0;
    bool overflowed_ = false;
};

class Link {
  public:
    // Opens the socket to the device and forgets what was learnt of any device before.
    int open(const char* ip_text, int32_t port);
    int greet();
    void close() { socket_.close(); }
    void move(in_addr_t address, uint16_t port) { socket_.move(address, port); }
    void set_trace(bool on) { trace_.set_on(on); }

    // One request, one reply. 0 when the device accepted the request, else -1 with errno
    // (ETIMEDOUT: no reply; ECONNREFUSED: refused; EPROTO: a cut read reply). A read hands
    // back the reply's value even when the device refused it. What the replies showed about
    // the reads is added to *signs; *verdict tells how the request fared.
    int exchange(const RegisterRequest& request, uint8_t value[8], ReplySigns* signs,
                 Verdict* verdict);

    // Sends the requests in order with up to `requests_in_flight` awaiting a reply at once
    // (needs matcher().echoes()); a read's value goes to values[i]. With `names_suspects`
    // the reads that may not hold their own reply are named in the result. `tried` tells
    // whether a loss may end the window early and whether a unit found lost goes again
    // within it (see WindowTry and the matcher's rules).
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
    ssize_t next_datagram(uint8_t* datagram, int capacity, int64_t deadline, Window* window,
                          bool spin, Verdict* loss, bool* offered_again);
    ssize_t receive_reply(const RegisterRequest& request, uint8_t* reply, int capacity,
                          int64_t deadline, Window* window, ReplySigns* signs, Verdict* loss);
    void drain_abandoned_tail(Window* window);
    int run_window(Window* window, uint8_t (*values)[8], int requests_in_flight);
    int send_room(Window* window, int requests_in_flight);
    bool send_unit_again(Window* window, int slot, Verdict loss);
    void window_lost(Window* window, int slot);
    static void name_read_before_loss(Window* window);
    void take_reply(Window* window, int slot, const uint8_t* reply, uint8_t (*values)[8]);
    static int leading_answered(const Window& window);

    UdpSocket socket_;
    ReplyMatcher matcher_;
    WireTrace trace_;
    WindowSize window_size_;
    HeldReplies held_;
    int recovery_end_ = 0;  // the window's losses of slots sent before this halve it no more
};
