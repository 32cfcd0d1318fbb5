// The virtual device served over loopback UDP.
#include "devsim/server.h"

#include <gtest/gtest.h>

#include "udp_client.h"

namespace devsim {
namespace {

using namespace devsim::test;

// A port that is free on `ip` right now.
uint16_t free_port(std::array<uint8_t, 4> ip) {
    // Binding to port 0 makes the kernel choose a free port, which getsockname reads back. The
    // socket is closed before returning, so the port is known to be free only at that moment.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = to_sockaddr(Endpoint{ip, 0});
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Each test gets a fresh device served on loopback, plus a client with its own socket.
class ServerTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Any refusal the device recorded fails the test, unless the test cleared its refusals
        // first.
        for (const Refusal& r : device.refusals()) ADD_FAILURE() << "refused: " << r.detail;
    }

    // Runs a task by polling its status until idle, all at `at`.
    void run_task(const Endpoint& at, const RegisterValue& command) {
        // Writes the command to TASK_REG, then reads TASK_REG up to ten times until byte 4 of a
        // reply is TASK_STATUS_IDLE. An ASSERT here returns only from this helper, so the test
        // goes on after a failure.
        ASSERT_TRUE(client.exchange(at, write_request(TASK_REG, command)));
        for (int poll = 0; poll < 10; ++poll) {
            const auto reply = client.exchange(at, read_request(TASK_REG));
            ASSERT_TRUE(reply);
            if (reply->bytes[4] == TASK_STATUS_IDLE) return;
        }
        FAIL() << "task never finished";
    }

    // Declared before the server, which is built from it. Members are destroyed in reverse order,
    // so the server goes first.
    Device device;
    Server server{device};
    UdpClient client;
};

TEST_F(ServerTest, AnswersOverLoopbackAndWritesItsAddressIntoTheEeprom) {
    const Endpoint at = server.endpoint();
    // A nonzero port means the server bound a real port, and that endpoint is also what the EEPROM
    // now holds.
    EXPECT_NE(at.port, 0);
    EXPECT_EQ(device.eeprom_endpoint(), at);
    device.set_request_log(true);

    const auto hello = client.exchange(at, GREETING);
    ASSERT_TRUE(hello);
    // Bytes 3 to 11 of the greeting's reply hold the text connectok.
    EXPECT_EQ(std::memcmp(hello->bytes.data() + 3, "connectok", 9), 0);
    EXPECT_EQ(hello->from, at);

    ASSERT_TRUE(client.exchange(at, write_request(0x0200, {9, 8, 7, 6, 5, 4, 3, 2})));
    const auto read = client.exchange(at, read_request(0x0200));
    ASSERT_TRUE(read);
    // A read reply is 22 bytes, with the ack mark in byte 1 and the register's eight bytes in
    // bytes 4 to 11.
    ASSERT_EQ(read->bytes.size(), 22u);
    EXPECT_EQ(read->bytes[1], ACK_MARK);
    EXPECT_EQ(Bytes(read->bytes.begin() + 4, read->bytes.begin() + 12),
              (Bytes{9, 8, 7, 6, 5, 4, 3, 2}));

    const auto log = device.request_log();
    // Logging was on for all three requests: the greeting, the write and the read, so the read is
    // entry 2.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].arrived_at, at);
}

TEST_F(ServerTest, ResetMovesToTheEepromAddressAndDropsTheOldAtTheFirstRequestThere) {
    const Endpoint old_at = server.endpoint();
    // A second loopback address, with a port that is free on it right now.
    const Endpoint new_at{{127, 0, 0, 2}, free_port({127, 0, 0, 2})};
    // The new settings go in through EEPROM tasks, as a host program would write them.
    ASSERT_TRUE(client.exchange(old_at, write_request(TASK_DATA_REG, {127, 0, 0, 2})));
    run_task(old_at, {TASK_WRITE, 0x09, 0x04, 0, 0, 0, 0, eeprom_layout::IP});
    ASSERT_TRUE(client.exchange(
        old_at, write_request(TASK_DATA_REG, {static_cast<uint8_t>(new_at.port >> 8),
                                              static_cast<uint8_t>(new_at.port & 0xFF)})));
    run_task(old_at, {TASK_WRITE, 0x09, 0x02, 0, 0, 0, 0, eeprom_layout::PORT});
    // Writing the new address into the EEPROM alone does not move the server.
    EXPECT_EQ(server.listening(), std::vector<Endpoint>{old_at});

    // After this all-zero task command, the server listens at both the old and the new address.
    run_task(old_at, {TASK_WRITE, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(eventually([&] { return server.listening().size() == 2; }));
    EXPECT_EQ(server.endpoint(), new_at);
    // The end of a reset sequence still talks to the old address.
    ASSERT_TRUE(client.exchange(old_at, write_request(HOST_CTRL_REG, {})));

    const auto moved = client.exchange(new_at, GREETING);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->from, new_at);
    // After the first request at the new address, the old address is dropped.
    ASSERT_TRUE(eventually([&] { return server.listening() == std::vector<Endpoint>{new_at}; }));
    client.send(old_at, GREETING);
    EXPECT_FALSE(client.receive(100)) << "the old address still answers";
}

TEST_F(ServerTest, StaysWhereItIsWhenTheNewAddressCannotBeBound) {
    const Endpoint at = server.endpoint();
    device.set_eeprom_endpoint(Endpoint{{192, 0, 2, 1}, 5000});  // not an address of this host
    run_task(at, {TASK_WRITE, 0, 0, 0, 0, 0, 0, 0});
    // The failed bind shows up later as a refusal. It is cleared so that TearDown does not fail
    // the test for it.
    ASSERT_TRUE(eventually([&] { return !device.refusals().empty(); }));
    EXPECT_EQ(device.refusals()[0].kind, RefusalKind::address_not_bindable);
    device.clear_refusals();
    // The server keeps only its old address, and that address still answers.
    EXPECT_EQ(server.listening(), std::vector<Endpoint>{at});
    EXPECT_TRUE(client.exchange(at, GREETING));
}

TEST_F(ServerTest, SendsStrayDatagramsFromAnotherPortAndLogsWhatComesBackThere) {
    const Endpoint at = server.endpoint();
    // Once, a stray datagram is sent from the separate stray port; it arrives before the real
    // reply.
    device.set_faults({.extra_datagram = Times::once});
    client.send(at, read_request(0x0300));
    const auto stray = client.receive();
    const auto reply = client.receive();
    ASSERT_TRUE(stray && reply);
    EXPECT_EQ(stray->from, server.stray_endpoint());
    EXPECT_EQ(stray->bytes, Bytes(STRAY_DATAGRAM.begin(), STRAY_DATAGRAM.end()));
    EXPECT_EQ(reply->from, at);

    // A client that took the stray as its reply now talks to the stray port: nothing answers.
    device.set_request_log(true);
    // Requests to the stray port get no answer, but the device still logs them, as
    // unanswered_stray.
    client.send(server.stray_endpoint(), read_request(0x0300));
    EXPECT_FALSE(client.receive(100));
    ASSERT_TRUE(eventually([&] { return device.request_log().size() == 1; }));
    EXPECT_EQ(device.request_log()[0].kind, RequestKind::unanswered_stray);
}

TEST_F(ServerTest, DelaysAndDuplicatesReplies) {
    const Endpoint at = server.endpoint();
    // Only replies for TASK_DATA_REG are delayed, by 150 ms, and one of them is duplicated.
    device.set_faults(
        {.duplicate_reply = Times::once, .delay_ms = 150, .delay_register = TASK_DATA_REG});
    const auto start = Clock::now();
    client.send(at, read_request(TASK_DATA_REG));
    // Nothing comes within 50 ms. The reply comes after at least 150 ms, the duplicate within 100
    // ms of it, and no third copy follows.
    EXPECT_FALSE(client.receive(50)) << "arrived before its delay";
    ASSERT_TRUE(client.receive());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_TRUE(client.receive(100)) << "no duplicate";
    EXPECT_FALSE(client.receive(50));
}

TEST_F(ServerTest, FloodStopsAtItsLimitAndClearsItself) {
    // At 2000 strays a second with a limit of 20, the loop reads until 300 ms pass with nothing,
    // counting only datagrams from the stray port. The flood setting must then have dropped back
    // to zero.
    device.set_faults({.flood_per_second = 2000, .flood_limit = 20});
    client.send(server.endpoint(), read_request(0x0300));
    int strays = 0;
    while (auto datagram = client.receive(300)) {
        if (datagram->from == server.stray_endpoint()) ++strays;
    }
    EXPECT_EQ(strays, 20);
    EXPECT_EQ(device.faults().flood_per_second, 0u);
}

// What a program sets up there (saving the EEPROM) sees the device as it starts, and no
// request can come first.
TEST(ServerStart, RunsBeforeServingWithTheBoundAddressInTheEeprom) {
    Device device;
    Endpoint seen_in_eeprom;
    // Starts at 1, so a hook that never ran fails the check below.
    uint64_t requests_seen = 1;
    // The hook runs before the constructor returns, with the port already bound and stored in the
    // EEPROM, and before any request has been counted.
    Server server(device, {.before_serving = [&] {
                      seen_in_eeprom = device.eeprom_endpoint();
                      requests_seen = device.counters().requests;
                  }});
    EXPECT_EQ(seen_in_eeprom, server.endpoint());
    EXPECT_EQ(requests_seen, 0u);
}

TEST(ServerStop, IsPromptEvenWithADelayedReplyPending) {
    Device device;
    // A reply to TASK_REG is held back for 10 s. The 20 ms sleep lets the request arrive first,
    // and stop must still return within 500 ms.
    device.set_faults({.delay_ms = 10000, .delay_register = TASK_REG});
    Server server(device);
    UdpClient client;
    client.send(server.endpoint(), read_request(TASK_REG));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = Clock::now();
    server.stop();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace devsim
