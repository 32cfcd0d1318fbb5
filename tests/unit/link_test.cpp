// The register link and the greeting: the bytes on the wire, the replies taken and refused.
#include "link/link.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "cli/run.h"
#include "support/device_fixture.h"
#include "support/scripted_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using devsim::LogEntry;
using devsim::RegisterValue;
using devsim::RequestKind;

const std::string CONNECT_FAILED = "connect failed,check your server ip and port!\n";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Bytes bytes(std::initializer_list<int> values) {
    Bytes result;
    for (int value : values) result.push_back(static_cast<uint8_t>(value));
    return result;
}

Bytes padded(Bytes head, size_t size) {
    head.resize(size, 0);
    return head;
}

// Opens the link to a scripted peer and greets it; returns what the greeting printed.
Outcome greet(const ScriptedPeer& peer) {
    return capture_run([&] {
        ASSERT_EQ(open_link("127.0.0.1", peer.port()), 0);
        greet_device();
    });
}

struct LinkTest : DeviceTest {
    // A register of the plain store, set to a value a test can recognise.
    RegisterValue mark(uint16_t reg, uint8_t first) {
        RegisterValue value;
        for (int i = 0; i < 8; ++i) value[i] = static_cast<uint8_t>(first + i);
        device.set_register(reg, value);
        return value;
    }
    RegisterValue read(uint16_t reg, int expected_result = 0) {
        RegisterValue value{};
        EXPECT_EQ(rdReg64(reg, value.data()), expected_result);
        return value;
    }
};

// --- the bytes on the wire --------------------------------------------------------------------

TEST(LinkWireTest, GreetingReadAndWriteRequestsByteForByte) {
    ScriptedPeer peer([](const Bytes& request, size_t) -> std::vector<Bytes> {
        if (ScriptedPeer::is_greeting(request)) return {ScriptedPeer::greeting_answer()};
        if (ScriptedPeer::is_read(request)) {
            return {ScriptedPeer::read_reply(request, bytes({1, 2, 3, 4, 5, 6, 7, 8}))};
        }
        return {ScriptedPeer::write_reply(request)};
    });
    ASSERT_EQ(greet(peer).output, "connect success!\n");
    uint8_t value[8] = {};
    EXPECT_EQ(rdReg64(0x4008, value), 0);
    EXPECT_EQ(Bytes(value, value + 8), bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    const uint8_t written[8] = {0x06, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(wrReg64(0x0010, written), 0);
    // Only the low 16 bits of the address travel.
    EXPECT_EQ(rdReg64(0x12345, value), 0);
    close_link();

    std::vector<Bytes> requests = peer.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0], bytes({'e', 'y', 'o', 'k', 'q', 'g', 'a', 'w', 'b', 'x', 'v', 'x', 'q',
                                  'q', 'z', 'n', 'e', 0}));
    EXPECT_EQ(requests[1], padded(bytes({0x80, 0x00, 0x40, 0x08}), 22));
    EXPECT_EQ(requests[2], padded(bytes({0x00, 0x00, 0x00, 0x10, 0x06}), 18));
    EXPECT_EQ(requests[3], padded(bytes({0x80, 0x00, 0x23, 0x45}), 22));
}

TEST_F(LinkTest, TheDeviceLogsTheReadAndTheWriteAsSent) {
    connect();
    read(0x4008);
    const uint8_t written[8] = {0x06, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(wrReg64(0x0010, written), 0);
    std::vector<LogEntry> log = device.request_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kind, RequestKind::read);
    EXPECT_EQ(log[0].reg, 0x4008);
    EXPECT_EQ(log[0].size, 22u);
    EXPECT_EQ(log[1].kind, RequestKind::write);
    EXPECT_EQ(log[1].reg, 0x0010);
    EXPECT_EQ(log[1].size, 18u);
    EXPECT_EQ(log[1].value, (RegisterValue{0x06, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(device.refusals().empty());
}

TEST_F(LinkTest, AWriteThenAReadOfThePlainStore) {
    connect();
    const uint8_t written[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    EXPECT_EQ(wrReg64(0x0200, written), 0);
    EXPECT_EQ(read(0x0200), (RegisterValue{9, 8, 7, 6, 5, 4, 3, 2}));
}

// --- refused and missing replies --------------------------------------------------------------

TEST(LinkWireTest, AReadReplyWithoutTheMarkStillDeliversItsValue) {
    ScriptedPeer peer([](const Bytes& request, size_t) -> std::vector<Bytes> {
        if (ScriptedPeer::is_greeting(request)) return {ScriptedPeer::greeting_answer()};
        if (ScriptedPeer::is_read(request)) {
            return {ScriptedPeer::read_reply(
                request, bytes({0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}), 0x00)};
        }
        return {ScriptedPeer::write_reply(request, 0x44)};
    });
    ASSERT_EQ(greet(peer).output, "connect success!\n");
    uint8_t value[8] = {};
    Outcome outcome = capture_run([&] { EXPECT_EQ(rdReg64(0x0100, value), -1); });
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(Bytes(value, value + 8), bytes({0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}));
    outcome = capture_run([&] { EXPECT_EQ(wrReg64(0x0100, value), -1); });
    EXPECT_EQ(outcome.output, "") << "a refused write prints nothing";
    close_link();
}

// The bytes it has are delivered, the rest are zeros, and the read fails: a reply cut before the
// end of its value cannot say what the register holds.
TEST(LinkWireTest, AShortReadReplyDeliversWhatItHasAndFails) {
    ScriptedPeer peer([](const Bytes& request, size_t) -> std::vector<Bytes> {
        if (ScriptedPeer::is_greeting(request)) return {ScriptedPeer::greeting_answer()};
        return {bytes({0x00, 0x88, 0x01, 0x00, 0x11, 0x22, 0x33})};
    });
    ASSERT_EQ(greet(peer).output, "connect success!\n");
    uint8_t value[8];
    std::memset(value, 0xEE, sizeof value);
    EXPECT_EQ(rdReg64(0x0100, value), -1);
    EXPECT_EQ(Bytes(value, value + 8), bytes({0x11, 0x22, 0x33, 0, 0, 0, 0, 0}));
    close_link();
}

TEST_F(LinkTest, ARefusedReadStillDeliversTheBytesOfItsReply) {
    connect();
    device.update_faults([](devsim::Faults& faults) { faults.nak_register = 0x0100; });
    mark(0x0108, 0x50);
    RegisterValue value;
    value.fill(0xEE);
    EXPECT_EQ(rdReg64(0x0100, value.data()), -1);
    ASSERT_EQ(device.request_log().size(), 1u);
    EXPECT_EQ(device.request_log()[0].response, devsim::Response::nak);
    // Whatever the device put into bytes 4..11 of its refusal is what the tool holds now.
    EXPECT_NE(value, (RegisterValue{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(read(0x0108), mark(0x0108, 0x50)) << "a refusal does not upset the next exchange";
}

TEST_F(LinkTest, AWriteWithoutReplyPrintsItsMessageAfterOneSecond) {
    connect();
    device.update_faults([](devsim::Faults& faults) { faults.silent_register = 0x0010; });
    const uint8_t written[8] = {0x06};
    Clock::time_point start = Clock::now();
    Outcome outcome = capture_run([&] { EXPECT_EQ(wrReg64(0x0010, written), -1); });
    double waited = seconds_since(start);
    EXPECT_EQ(outcome.output, "WRReg64: recvfrom is fail!\n");
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 4.0);  // generous: a loaded machine delays the wake-up
    // The link survives: the next exchange on another register gets its own reply.
    EXPECT_EQ(read(0x0108), mark(0x0108, 0x30));
}

// --- the greeting -----------------------------------------------------------------------------

TEST_F(LinkTest, ASilentDeviceFailsTheGreetingAfterOneSecond) {
    device.update_faults([](devsim::Faults& faults) { faults.silent = true; });
    Clock::time_point start = Clock::now();
    Outcome outcome = run_tool({"-i", "127.0.0.1", "-p", port_text()});
    double waited = seconds_since(start);
    EXPECT_EQ(outcome.output, CONNECT_FAILED);
    EXPECT_EQ(outcome.status, 255);
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 4.0);  // generous: a loaded machine delays the wake-up
}

TEST_F(LinkTest, GreetingAnswersTheVirtualDeviceGetsWrongAreRejected) {
    const std::vector<std::pair<const char*, devsim::Faults>> cases = {
        {"wrong text",
         [] {
             devsim::Faults f;
             f.wrong_greeting = true;
             return f;
         }()},
        {"short answer",
         [] {
             devsim::Faults f;
             f.short_greeting = true;
             return f;
         }()},
    };
    for (const auto& [name, faults] : cases) {
        SCOPED_TRACE(name);
        device.set_faults(faults);
        Outcome outcome = run_tool({"-i", "127.0.0.1", "-p", port_text(), "-T", "5"});
        EXPECT_EQ(outcome.output, CONNECT_FAILED);
        EXPECT_EQ(outcome.status, 255);
    }
    EXPECT_EQ(register_requests(device).size(), 0u) << "no register access after a failed greeting";
}

struct GreetingCase {
    const char* name;
    Bytes answer;
    bool accepted;
};

TEST(GreetingTest, OnlyConnectokAtOffsets3To11Counts) {
    Bytes junk_around = padded(bytes({'x', 'y', 'z'}), 18);
    std::memcpy(junk_around.data() + 3, "connectok", 9);
    std::memset(junk_around.data() + 12, '#', 6);
    Bytes longer = junk_around;
    longer.resize(40, '!');
    Bytes eleven = bytes({0, 0, 0, 'c', 'o', 'n', 'n', 'e', 'c', 't', 'o'});
    Bytes twelve = eleven;
    twelve.push_back('k');
    Bytes shifted = padded(bytes({0, 0, 0, 0}), 18);
    std::memcpy(shifted.data() + 4, "connectok", 9);
    Bytes upper = ScriptedPeer::greeting_answer();
    upper[3] = 'C';
    const std::vector<GreetingCase> cases = {
        {"the device's answer", ScriptedPeer::greeting_answer(), true},
        {"junk around connectok", junk_around, true},
        {"a longer answer", longer, true},
        {"exactly 12 bytes", twelve, true},
        {"11 bytes: the last letter missing", eleven, false},
        {"an echo of the greeting", ScriptedPeer::greeting(), false},
        {"connectok one byte late", shifted, false},
        {"a different letter", upper, false},
        {"an empty datagram", Bytes{}, false},
    };
    for (const GreetingCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer([&](const Bytes&, size_t) -> std::vector<Bytes> { return {c.answer}; });
        Outcome outcome = greet(peer);
        EXPECT_EQ(outcome.output, c.accepted ? "connect success!\n" : CONNECT_FAILED);
        close_link();
        ASSERT_EQ(peer.requests().size(), 1u);
        EXPECT_EQ(peer.requests()[0], ScriptedPeer::greeting());
    }
}

TEST(GreetingTest, ARefusedGreetingEndsTheRunWith255) {
    ScriptedPeer peer([](const Bytes& request, size_t) -> std::vector<Bytes> { return {request}; });
    std::string port = std::to_string(peer.port());
    std::vector<std::string> arguments = {"zarvik", "-i", "127.0.0.1", "-p", port};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    Outcome outcome = capture_run([&] { throw RunEnded{run_zarvik(5, argv.data())}; });
    close_link();
    EXPECT_EQ(outcome.output, CONNECT_FAILED);
    EXPECT_EQ(outcome.status, 255);
}

// --- replies the link must not take -----------------------------------------------------------

TEST_F(LinkTest, AStrayDatagramFromAnotherPortIsIgnored) {
    connect();
    RegisterValue expected = mark(0x0100, 0x10);
    device.update_faults(
        [](devsim::Faults& faults) { faults.extra_datagram = devsim::Times::once; });
    EXPECT_EQ(read(0x0100), expected);
    EXPECT_EQ(read(0x0108), mark(0x0108, 0x20));
    // Later requests still go to the device, not to the stray's sender.
    std::vector<LogEntry> log = register_requests(device);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].arrived_at, server->endpoint());
}

TEST_F(LinkTest, AlwaysAStrayFirstStillGivesEveryExchangeItsOwnReply) {
    connect();
    device.update_faults(
        [](devsim::Faults& faults) { faults.extra_datagram = devsim::Times::always; });
    for (uint16_t reg = 0x0100; reg < 0x0140; reg += 8) {
        RegisterValue expected = mark(reg, static_cast<uint8_t>(reg));
        EXPECT_EQ(read(reg), expected) << reg;
    }
}

TEST_F(LinkTest, ALateReplyIsDiscardedBeforeTheNextRequest) {
    connect();
    mark(0x0100, 0x10);
    RegisterValue expected = mark(0x0108, 0x20);
    device.update_faults([](devsim::Faults& faults) {
        faults.delay_register = 0x0100;
        faults.delay_ms = 1500;  // well past the 1-second time-out, even on a loaded machine
    });
    RegisterValue untouched;
    untouched.fill(0xEE);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(rdReg64(0x0100, untouched.data()), -1);
    EXPECT_GE(seconds_since(start), 0.9);
    EXPECT_EQ(untouched, (RegisterValue{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}))
        << "a read without reply leaves the value alone";
    // Let the late reply arrive, then ask for another register.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(read(0x0108), expected);
    EXPECT_EQ(read(0x0108), expected);
}

TEST_F(LinkTest, ALongReplyIsCutAndItsExcessLost) {
    connect();
    RegisterValue first = mark(0x0100, 0x10);
    RegisterValue second = mark(0x0108, 0x20);
    device.update_faults([](devsim::Faults& faults) { faults.long_reply = devsim::Times::always; });
    EXPECT_EQ(read(0x0100), first);
    const uint8_t written[8] = {1};
    EXPECT_EQ(wrReg64(0x0110, written), 0);
    EXPECT_EQ(read(0x0108), second);
}

TEST_F(LinkTest, ADuplicatedReplyDoesNotShiftLaterReplies) {
    connect();
    RegisterValue first = mark(0x0100, 0x10);
    RegisterValue second = mark(0x0108, 0x20);
    RegisterValue third = mark(0x0110, 0x30);
    device.update_faults([](devsim::Faults& f) { f.duplicate_reply = devsim::Times::always; });
    // The copy leaves the device just after the reply; give it time to arrive before the next
    // request, as the link can only drop what is waiting when it sends (a copy still on its way
    // then would be taken for the next reply: nothing in a reply says what it answers).
    auto let_the_copy_arrive = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    EXPECT_EQ(read(0x0100), first);
    let_the_copy_arrive();
    EXPECT_EQ(read(0x0108), second);
    let_the_copy_arrive();
    const uint8_t written[8] = {7};
    EXPECT_EQ(wrReg64(0x0118, written), 0);
    let_the_copy_arrive();
    EXPECT_EQ(read(0x0110), third);
}

}  // namespace

// --- waits cut short, echoes, requests in flight ----------------------------------------------

namespace {

void do_nothing(int) {}

// A signal whose handler does not ask for restarted calls, as a stop and continue acts on a
// wait with a time-out: the wait returns early with EINTR.
class InterruptingSignal {
  public:
    InterruptingSignal() {
        struct sigaction action = {};
        action.sa_handler = do_nothing;
        sigaction(SIGUSR1, &action, &saved_);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &saved_, nullptr); }

  private:
    struct sigaction saved_ = {};
};

// A device that echoes each request (operation, register, a write's value) and reads back
// `value` for every read, and that sends `extra` before the reply to the request numbered
// `extra_before` (the greeting is 0).
ScriptedPeer echoing_peer(const Bytes& value, size_t extra_before, const Bytes& extra) {
    return ScriptedPeer([=](const Bytes& request, size_t index) -> std::vector<Bytes> {
        if (ScriptedPeer::is_greeting(request)) return {ScriptedPeer::greeting_answer()};
        Bytes reply = ScriptedPeer::is_read(request) ? ScriptedPeer::read_reply(request, value)
                                                     : ScriptedPeer::write_reply(request);
        reply[0] = request[0];
        if (index == extra_before) return {extra, reply};
        return {reply};
    });
}

TEST_F(LinkTest, AWaitCutShortBySignalWaitsAgainForTheRestOfItsSecond) {
    connect();
    RegisterValue expected = mark(0x0100, 0x10);
    device.update_faults([](devsim::Faults& faults) {
        faults.delay_register = 0x0100;
        faults.delay_ms = 300;
    });
    InterruptingSignal signal;
    pthread_t reader = pthread_self();
    std::thread interrupter([reader] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            pthread_kill(reader, SIGUSR1);
        }
    });
    Clock::time_point start = Clock::now();
    RegisterValue value = read(0x0100);
    interrupter.join();
    EXPECT_EQ(value, expected);
    EXPECT_GE(seconds_since(start), 0.25);
}

TEST(LinkEchoTest, ADeviceThatEchoesHasOtherRepliesPassedOver) {
    // Request 6 is a read; before its reply comes the reply to a read of another register.
    const Bytes value = bytes({1, 2, 3, 4, 5, 6, 7, 8});
    Bytes stray = ScriptedPeer::read_reply(padded(bytes({0x80, 0, 0x07, 0x77}), 22),
                                           bytes({9, 9, 9, 9, 9, 9, 9, 9}));
    stray[0] = 0x80;
    ScriptedPeer peer = echoing_peer(value, 6, stray);
    ASSERT_EQ(greet(peer).output, "connect success!\n");
    const uint8_t written[8] = {1};
    uint8_t read_back[8] = {};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(i % 2 == 0 ? rdReg64(0x0008, read_back) : wrReg64(0x0010, written), 0);
    }
    EXPECT_TRUE(device_echoes());
    unsigned long surplus = link_totals().late;
    EXPECT_EQ(rdReg64(0x0008, read_back), 0);
    EXPECT_EQ(Bytes(read_back, read_back + 8), value) << "the stray was taken";
    EXPECT_EQ(link_totals().late, surplus + 1) << "a read reply no read took is counted";
    close_link();
}

TEST(LinkEchoTest, AReplyPassedOverAfterAReadNotInDoubtCountsEvenWithAValueReadBefore) {
    // Reads return A, then B from request 6 on. Request 8 (a read of B) gets a copy of an earlier
    // reply of A first: the copy is taken, and the true reply comes one too many. Its value was
    // read shortly before, but nothing had yet put reads in doubt: it must count.
    const Bytes a = bytes({1, 1, 1, 1, 1, 1, 1, 1});
    const Bytes b = bytes({2, 2, 2, 2, 2, 2, 2, 2});
    ScriptedPeer peer([&](const Bytes& request, size_t index) -> std::vector<Bytes> {
        if (ScriptedPeer::is_greeting(request)) return {ScriptedPeer::greeting_answer()};
        if (!ScriptedPeer::is_read(request)) return {ScriptedPeer::write_reply(request)};
        Bytes reply = ScriptedPeer::read_reply(request, index < 6 ? a : b);
        reply[0] = request[0];
        if (index != 8) return {reply};
        Bytes copy = ScriptedPeer::read_reply(request, a);
        copy[0] = request[0];
        return {copy, reply};
    });
    ASSERT_EQ(greet(peer).output, "connect success!\n");
    const uint8_t written[8] = {1};
    uint8_t read_back[8] = {};
    for (int i = 1; i <= 7; ++i) {
        ASSERT_EQ(i % 2 == 1 ? rdReg64(0x0008, read_back) : wrReg64(0x0010, written), 0);
    }
    ASSERT_TRUE(device_echoes());
    const unsigned long surplus = link_totals().late;
    const unsigned long doubtful = link_totals().doubtful;

    EXPECT_EQ(rdReg64(0x0008, read_back), 0);
    EXPECT_EQ(wrReg64(0x0010, written), 0);

    EXPECT_EQ(Bytes(read_back, read_back + 8), a) << "the copy stands in, as it must";
    EXPECT_EQ(link_totals().doubtful, doubtful) << "nothing had shown a bad network yet";
    EXPECT_EQ(link_totals().late, surplus + 1) << "so the true reply shows it";
    close_link();
}

TEST(LinkEchoTest, AReadTakenAfterALaterUnitsWriteReplyIsNamed) {
    // Two units in flight, each a unique write, a common write and a read-back of the same
    // register. The first unit's common write goes unanswered: its read-back takes the second
    // unit's replies, which look alike. The second unit's unique write reply, passed over on
    // the way, shows it: that read is named as one that took another's reply.
    const Bytes a = bytes({1, 1, 1, 1, 1, 1, 1, 1});
    std::atomic<int> window_requests_seen{0};
    std::atomic<bool> in_window{false};
    ScriptedPeer peer([&](const Bytes& request, size_t) -> std::vector<Bytes> {
        if (ScriptedPeer::is_greeting(request)) return {ScriptedPeer::greeting_answer()};
        Bytes reply = ScriptedPeer::is_read(request) ? ScriptedPeer::read_reply(request, a)
                                                     : ScriptedPeer::write_reply(request);
        reply[0] = request[0];
        if (in_window && ++window_requests_seen == 2) return {};
        return {reply};
    });
    ASSERT_EQ(greet(peer).output, "connect success!\n");
    const uint8_t unique[2][8] = {{3, 0, 0, 0}, {3, 0, 0, 4}};
    const uint8_t common[8] = {0xF0, 0x44};
    uint8_t read_back[8] = {};
    for (int i = 1; i <= 7; ++i) {
        ASSERT_EQ(i % 2 == 1 ? rdReg64(0x0008, read_back) : wrReg64(0x0010, common), 0);
    }
    ASSERT_TRUE(device_echoes());
    RegisterRequest requests[6];
    for (int unit = 0; unit < 2; ++unit) {
        requests[3 * unit] = write_request(0x0010, unique[unit]);
        requests[3 * unit + 1] = write_request(0x0008, common);
        requests[3 * unit + 2] = read_request(0x0008);
    }
    uint8_t values[6][8];
    in_window = true;

    const WindowResult window = exchange_in_flight(requests, values, 6, 6, true);

    EXPECT_EQ(window.answered, 3) << "the second unit's unique write never finds its reply";
    ASSERT_EQ(window.suspects.count, 1);
    EXPECT_EQ(window.suspects.indexes[0], 2);
    EXPECT_TRUE(window.suspects.passed_over[0]);
    close_link();
}

TEST(LinkEchoTest, ADeviceWithoutEchoHasRepliesTakenInOrderAsTheyCome) {
    const Bytes stray_value = bytes({9, 9, 9, 9, 9, 9, 9, 9});
    ScriptedPeer peer([&](const Bytes& request, size_t index) -> std::vector<Bytes> {
        if (ScriptedPeer::is_greeting(request)) return {ScriptedPeer::greeting_answer()};
        Bytes reply = ScriptedPeer::is_read(request)
                          ? ScriptedPeer::read_reply(request, bytes({1, 2, 3, 4, 5, 6, 7, 8}))
                          : ScriptedPeer::write_reply(request);
        std::fill(reply.begin() + 2, reply.begin() + 4, 0);  // no register in the reply
        if (index == 4) return {ScriptedPeer::read_reply(request, stray_value)};
        return {reply};
    });
    ASSERT_EQ(greet(peer).output, "connect success!\n");
    uint8_t value[8] = {};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(rdReg64(0x0008, value), 0);
    EXPECT_FALSE(device_echoes());
    EXPECT_EQ(rdReg64(0x0008, value), 0);
    EXPECT_EQ(Bytes(value, value + 8), stray_value) << "without an echo the first reply counts";
    close_link();
}

TEST_F(LinkTest, RequestsInFlightAreAnsweredInOrder) {
    connect();
    std::vector<RegisterRequest> requests;
    std::vector<RegisterValue> expected;
    for (uint16_t reg = 0x0100; reg < 0x0100 + 8 * 64; reg += 8) {
        const uint8_t value[8] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg), 7};
        requests.push_back(write_request(reg, value));
        requests.push_back(read_request(reg));
        expected.push_back(RegisterValue{value[0], value[1], 7});
    }
    read(0x0100);  // the echo is learnt from the first replies
    read(0x0100);
    read(0x0100);
    ASSERT_TRUE(device_echoes());
    std::vector<std::array<uint8_t, 8>> values(requests.size());
    auto* value_rows = reinterpret_cast<uint8_t(*)[8]>(values.data());
    ASSERT_EQ(exchange_in_flight(requests.data(), value_rows, static_cast<int>(requests.size()), 96)
                  .answered,
              static_cast<int>(requests.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(RegisterValue(values[2 * i + 1]), expected[i]) << i;
    }
    // A request without reply ends the window there, after its second.
    device.update_faults([](devsim::Faults& faults) { faults.silent_register = 0x0180; });
    Clock::time_point start = Clock::now();
    WindowResult window =
        exchange_in_flight(requests.data(), value_rows, static_cast<int>(requests.size()), 96);
    EXPECT_EQ(window.answered, 2 * 16);
    EXPECT_EQ(window.error, ETIMEDOUT);
    EXPECT_GE(seconds_since(start), 0.9);
}

// The trace writes a line between the failure and the caller's look at it: a line that cannot
// be written (standard error on a full disk) must not change the reason handed back.
TEST_F(LinkTest, ATracedWindowHandsBackItsOwnReason) {
    connect();
    read(0x0100);  // the echo is learnt from the first replies
    read(0x0100);
    read(0x0100);
    ASSERT_TRUE(device_echoes());
    device.update_faults([](devsim::Faults& faults) { faults.silent_register = 0x0108; });
    const RegisterRequest requests[3] = {read_request(0x0100), read_request(0x0108),
                                         read_request(0x0110)};
    uint8_t values[3][8];
    set_link_trace(true);
    fflush(stderr);
    int saved_stderr = dup(STDERR_FILENO);
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    dup2(full, STDERR_FILENO);

    WindowResult window = exchange_in_flight(requests, values, 3, 3);

    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    close(full);
    set_link_trace(false);
    EXPECT_EQ(window.answered, 1);
    EXPECT_EQ(window.error, ETIMEDOUT) << strerror(window.error);
}

}  // namespace
