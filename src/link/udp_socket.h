// The one UDP socket to the device: its life (open, connect, move, close), sending, and
// receiving one datagram by a deadline. Every receive of the tool goes through take_waiting.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>

class UdpSocket {
  public:
    // Creates the socket with its 1-second time-outs and aims it at the device. Prints its
    // failure message and returns -1 when the socket cannot be set up.
    int open(const char* ip_text, int32_t port);
    void close();
    // Only the device may answer: the kernel then drops datagrams from any other sender.
    void connect_to_device();
    // Aims the socket at the device's new address (after the device changed its own).
    void move(in_addr_t address, uint16_t port);
    // The device as it answered the greeting (its address and port).
    void answered_by(const sockaddr_in& device) { device_ = device; }

    // One datagram out; 0, or -1 with errno when it did not all go.
    int send(const uint8_t* datagram, int size);
    // One datagram to the device's address before the socket is connected (the greeting).
    void send_unconnected(const void* datagram, int size);

    // Whether a datagram waits by the deadline. A wait cut short by a signal, or by the process
    // being stopped and continued, waits again for the rest; past the deadline the socket gets
    // one last look, for a reply that came while the process was stopped.
    bool wait(int64_t deadline);
    // A datagram already waiting (a longer one is cut); its size, or -1 with errno (EAGAIN:
    // none). The sender goes to *from when asked for.
    ssize_t take_waiting(uint8_t* datagram, int capacity, sockaddr_in* from = nullptr);
    // One datagram by the deadline, after a short spin when `spin`; -1 with errno ETIMEDOUT
    // when none came.
    ssize_t receive(uint8_t* datagram, int capacity, int64_t deadline, bool spin);
    // Whether the next reply is worth spinning for (see the spin credit).
    bool spin_wanted();
    // A window's replies may all arrive while the tool is not reading: the socket must hold them.
    void hold_a_window_of_replies();

    int fd() const { return fd_; }

  private:
    ssize_t spin_for(uint8_t* datagram, int capacity, bool* got);

    int fd_ = -1;
    sockaddr_in device_ = {};
    int spin_credit_ = 0;
    unsigned exchanges_without_spin_ = 0;
    bool holds_a_window_ = false;
};
