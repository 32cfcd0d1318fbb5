// The link: which port the greeting goes to, and which answers count as a greeting.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "e2e_fixture.h"

namespace {

// Printed when the greeting gets no accepted answer; every test here expects it together with
// status 255.
const std::string CONNECT_FAILED = "connect failed,check your server ip and port!\n";

class LinkTest : public ZarvikTest<Build> {};

// Counts only greeting entries, so the tests turn the device's request log on before the run they
// then count.
uint64_t greetings_received(const devsim::Device& device) {
    uint64_t count = 0;
    for (const devsim::LogEntry& entry : device.request_log()) {
        if (entry.kind == devsim::RequestKind::greeting) ++count;
    }
    return count;
}

// --- Port texts ------------------------------------------------------------------------------

struct PortTextCase {
    // Builds the text given to -p from the device's real port, which differs from run to run.
    const char* name;
    std::string (*text)(uint16_t device_port);
    // True: the run prints the device's report, exits 0 and the device logs one greeting; false:
    // "invalid port" is printed, status 255, no greeting.
    bool reaches_device;
};
void PrintTo(const PortTextCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

// Formats the port into a 32-byte buffer; the longest text here, "%uxyz" with 65535, is eight
// characters.
std::string printed(const char* format, uint16_t port) {
    char text[32];
    snprintf(text, sizeof text, format, port);
    return text;
}

// With a device on port 5000 the texts are "5000", "0x1388", "011610" and "5000xyz", all of which
// must reach that device.
const PortTextCase PORT_TEXT_CASES[] = {
    {"Decimal", [](uint16_t port) { return printed("%u", port); }, true},
    {"Hexadecimal", [](uint16_t port) { return printed("0x%x", port); }, true},
    {"Octal", [](uint16_t port) { return printed("0%o", port); }, true},
    {"TrailingTextIgnored", [](uint16_t port) { return printed("%uxyz", port); }, true},
    // Letters give port 0, which no device answers on: refused before any greeting.
    {"Letters", [](uint16_t) { return std::string("http"); }, false},
};

class PortTextTest : public ZarvikTest<std::tuple<Build, PortTextCase>> {};

TEST_P(PortTextTest, GreetingGoesToTheConvertedPort) {
    const PortTextCase& the_case = std::get<PortTextCase>(GetParam());
    device.device.set_request_log(true);

    // The device's port is asked for at run time, so each case formats whatever port the device
    // was given.
    const std::string port_text = the_case.text(device.port());
    ToolRun result = run({"-i", "127.0.0.1", "-p", port_text});

    EXPECT_EQ(result.out, the_case.reaches_device ? device.greeting_and_report()
                                                  : "invalid port: " + port_text + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, the_case.reaches_device ? 0 : 255);
    // Exactly one greeting shows the port text was converted once and sent to the device, with no
    // second try.
    EXPECT_EQ(greetings_received(device.device), the_case.reaches_device ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortTextTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(PORT_TEXT_CASES)),
                         case_and_build_name<PortTextCase>);

// 0x50 is 80: a second device is put on port 80, and its report, not the fixture device's, must
// come out.
TEST_P(LinkTest, Port0x50IsPort80) {
    VirtualDevice on_port_80(80);

    ToolRun result = run({"-i", "127.0.0.1", "-p", "0x50"});

    EXPECT_EQ(result.out, on_port_80.greeting_and_report());
    EXPECT_EQ(result.status, 0);
}

// 2^32 + N once reached port N (64-bit build) or 65535 (32-bit build, clamped): a mistyped
// port could reach, and program, another device. Now it is refused on both builds.
TEST_P(LinkTest, PortBeyond32BitsIsRefused) {
    // A device on 65535 catches the clamped case; both devices must log zero greetings.
    VirtualDevice on_port_65535(65535);
    device.device.set_request_log(true);
    on_port_65535.device.set_request_log(true);
    // For a device on port 5000 this gives "4294972296", which wraps to 5000 when cut to 32 bits.
    const std::string port_text = std::to_string((1ull << 32) + device.port());

    ToolRun result = run({"-i", "127.0.0.1", "-p", port_text});

    EXPECT_EQ(result.out, "invalid port: " + port_text + "\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(greetings_received(device.device), 0u);
    EXPECT_EQ(greetings_received(on_port_65535.device), 0u);
}

TEST_P(LinkTest, SilentDeviceFailsTheGreetingAfterItsTimeout) {
    devsim::Faults faults;
    faults.silent = true;
    device.device.set_faults(faults);

    ToolRun result = run(device.address_options());

    EXPECT_EQ(result.out, CONNECT_FAILED);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 255);
    EXPECT_GE(result.elapsed, 900ms) << "the greeting waits out its 1-second time-out";
}

// --- Greeting answers ------------------------------------------------------------------------

// Stands between the tool and the device, passing everything through both ways, but answers
// the greeting itself with the bytes it is given.
class GreetingRelay {
  public:
    // The device-side socket is connected, so send and recv on it talk to the device alone; the
    // thread starts only once both sockets exist.
    GreetingRelay(uint16_t device_port, std::string greeting_answer)
        : answer_(std::move(greeting_answer)) {
        tool_side_ = bound_socket();
        device_side_ = bound_socket();
        sockaddr_in device_address = loopback(device_port);
        connect(device_side_, reinterpret_cast<sockaddr*>(&device_address), sizeof device_address);
        thread_ = std::thread([this] { serve(); });
    }
    // Setting stop_ ends serve within one 20 ms poll; the sockets are closed only after the join,
    // so serve never uses a closed descriptor.
    ~GreetingRelay() {
        stop_ = true;
        thread_.join();
        close(tool_side_);
        close(device_side_);
    }

    // The tool-side socket was bound to port 0, so its real port is read back from the kernel.
    uint16_t port() const {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        getsockname(tool_side_, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }

  private:
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    // Port 0 lets the kernel choose a free loopback port; SOCK_CLOEXEC keeps the descriptor out of
    // the launched tool.
    static int bound_socket() {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return fd;
    }

    // The tool's address is taken from its latest datagram, and the device's replies are sent back
    // to that address.
    void serve() {
        pollfd fds[2] = {{tool_side_, POLLIN, 0}, {device_side_, POLLIN, 0}};
        sockaddr_in tool{};
        while (!stop_) {
            // The short poll time-out lets the loop see stop_ often; time-outs and poll errors
            // just loop again.
            if (poll(fds, 2, 20) <= 0) continue;
            char datagram[256];
            if (fds[0].revents != 0) {
                socklen_t size = sizeof tool;
                ssize_t length = recvfrom(tool_side_, datagram, sizeof datagram, 0,
                                          reinterpret_cast<sockaddr*>(&tool), &size);
                // Only an exact 18-byte match counts: 17 characters plus the literal's terminating
                // zero. It is answered here and never forwarded to the device.
                bool greeting = length == 18 && memcmp(datagram, "eyokqgawbxvxqqzne", 18) == 0;
                if (greeting) {
                    sendto(tool_side_, answer_.data(), answer_.size(), 0,
                           reinterpret_cast<sockaddr*>(&tool), sizeof tool);
                } else if (length > 0) {
                    // Any other datagram from the tool goes to the device unchanged; empty reads
                    // and errors are dropped.
                    send(device_side_, datagram, static_cast<size_t>(length), 0);
                }
            }
            if (fds[1].revents != 0) {
                // A datagram longer than the 256-byte buffer arrives cut to 256 bytes.
                ssize_t length = recv(device_side_, datagram, sizeof datagram, 0);
                if (length > 0) {
                    sendto(tool_side_, datagram, static_cast<size_t>(length), 0,
                           reinterpret_cast<sockaddr*>(&tool), sizeof tool);
                }
            }
        }
    }

    std::string answer_;
    int tool_side_ = -1;
    int device_side_ = -1;
    // Written by the destructor's thread and read by serve's, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct GreetingAnswerCase {
    const char* name;
    std::string answer;
    bool accepted;
};
void PrintTo(const GreetingAnswerCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

// An explicit length keeps bytes past any embedded zero. "connectok" must start at offset 3:
// "xyzconnectok" and the 18-byte first answer have it there; the cut word, the echo and
// "connectno" do not.
const GreetingAnswerCase GREETING_ANSWER_CASES[] = {
    {"JunkAroundConnectok",
     std::string("\xA5\x5A\x01"
                 "connectok"
                 "\xFF\xEE\xDD\xCC\xBB\xAA",
                 18),
     true},
    {"ConnectokAndNothingAfter", "xyzconnectok", true},
    {"ShortOfTheLastLetter", "xyzconnecto", false},
    {"EchoOfTheGreeting", std::string("eyokqgawbxvxqqzne", 18), false},
    {"OtherWord", "xyzconnectno", false},
};

class GreetingAnswerTest : public ZarvikTest<std::tuple<Build, GreetingAnswerCase>> {};

TEST_P(GreetingAnswerTest, OnlyConnectokAtOffsetThreeCounts) {
    const GreetingAnswerCase& the_case = std::get<GreetingAnswerCase>(GetParam());
    // The tool talks to the relay's port; only the greeting answer is replaced, and every later
    // exchange reaches the real device.
    GreetingRelay relay(device.port(), the_case.answer);

    ToolRun result = run({"-i", "127.0.0.1", "-p", std::to_string(relay.port())});

    // The report shows the device's own port: the relay only passes it on.
    EXPECT_EQ(result.out, the_case.accepted ? device.greeting_and_report() : CONNECT_FAILED);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, the_case.accepted ? 0 : 255);
}

INSTANTIATE_TEST_SUITE_P(Cases, GreetingAnswerTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(GREETING_ANSWER_CASES)),
                         case_and_build_name<GreetingAnswerCase>);

INSTANTIATE_TEST_SUITE_P(Builds, LinkTest, ::testing::ValuesIn(all_builds()), build_name);

}  // namespace
