// The network in front of the served device: latency, losses, duplicates, reordering, a
// bottleneck, held replies, and a window of requests in flight.
#include "devsim/network.h"

#include <gtest/gtest.h>

#include <string>

#include "devsim/server.h"
#include "udp_client.h"

namespace devsim {
namespace {

using namespace devsim::test;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Fixture with one device, a server serving it and a UDP client; `device` is declared before
// `server` because members are built in declaration order and `server` is constructed from
// `device`.
class NetworkTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Fails the test for each refusal the device recorded, so a test whose replies all came
        // still fails if the device turned a request down.
        for (const Refusal& r : device.refusals()) ADD_FAILURE() << "refused: " << r.detail;
    }

    // Sums only the dropped-request and dropped-reply counters; `requests_over_bottleneck` is a
    // separate counter and is not part of this sum.
    uint64_t losses() const {
        const NetworkCounters c = server.network_counters();
        return c.requests_dropped + c.replies_dropped;
    }

    // Sends one request and tells whether its reply came. The network counts a loss before
    // the serving loop takes up the next datagram, so no time-out needs waiting out.
    bool answered(const Bytes& request) {
        // Taken before sending, so any later rise is put down to this request; this holds only
        // while one request is outstanding at a time.
        const uint64_t lost_before = losses();
        client.send(server.endpoint(), request);
        std::optional<bool> reply_came;
        // Polls without waiting on the socket; the reply is checked before the loss count, so a
        // reply that came is never reported as lost. With `drop_every = 4`, the second request
        // reaches the device but its reply is the fourth datagram and is dropped, so the count
        // rises and no reply comes.
        eventually([&] {
            if (client.receive(0)) {
                reply_came = true;
            } else if (losses() > lost_before) {
                reply_came = false;
            }
            return reply_came.has_value();
        });
        // If `eventually` gives up, the test fails here and the read counts as unanswered, so the
        // caller's pattern gets a '.'.
        EXPECT_TRUE(reply_came.has_value()) << "neither a reply nor a loss";
        return reply_came.value_or(false);
    }

    // Which of `count` reads got their reply, as a string of 'y' and '.'.
    std::string answered_pattern(int count) {
        std::string pattern;
        // Every read targets register 0x0100. With `drop_every = 3`, six reads give "y.y.y.".
        for (int i = 0; i < count; ++i) pattern += answered(read_request(0x0100)) ? 'y' : '.';
        return pattern;
    }

    Device device;
    Server server{device};
    UdpClient client;
};

// A 150 ms latency must hold replies without blocking the device. The second write is applied
// while the first reply is still held, which shows the serving loop moved on. If 150 ms passed
// before that check, the replies may legitimately be out already, so the test skips rather than
// fail. Both replies then arrive in request order, and both are counted as delayed.
TEST_F(NetworkTest, LatencyHoldsEachReplyWhileTheDeviceServesTheNextRequest) {
    server.set_network({.latency_us = 150'000});
    const auto first_sent = WallClock::now();
    client.send(server.endpoint(), write_request(0x0100, {1}));
    ASSERT_TRUE(eventually([&] { return device.counters().requests == 1; }));
    client.send(server.endpoint(), write_request(0x0108, {2}));
    ASSERT_TRUE(eventually([&] { return device.register_value(0x0108)[0] == 2; }))
        << "the second request waited for the first reply";
    if (WallClock::now() - first_sent >= milliseconds(150)) {
        GTEST_SKIP() << "the machine is too loaded to tell";
    }
    EXPECT_FALSE(client.receive(0)) << "a reply left before its time";

    const auto first = client.receive();
    const auto second = client.receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(echoed_register(first->bytes), 0x0100);
    EXPECT_EQ(echoed_register(second->bytes), 0x0108);
    EXPECT_GE(first->arrived - first_sent, milliseconds(150));
    EXPECT_EQ(server.network_counters().replies_delayed, 2u);
}

// The delay is long enough that the order holds even on a loaded machine.
TEST_F(NetworkTest, ADelayedReplyNoLongerStallsTheDevice) {
    // The test expects the reply to the first read, 0x0100, to come last, 600 ms late, while the
    // other two are answered straight away.
    device.set_faults({.delay_ms = 600, .delay_request = 1});
    const auto sent = WallClock::now();
    client.send(server.endpoint(), read_request(0x0100));
    client.send(server.endpoint(), read_request(0x0108));
    client.send(server.endpoint(), read_request(0x0110));
    std::vector<uint16_t> order;
    // Each receive waits up to 1000; an empty result ends the loop, so fewer than three replies
    // show up as a mismatch at the final check.
    while (auto reply = client.receive(1000)) {
        order.push_back(echoed_register(reply->bytes));
        if (order.size() == 3) {
            EXPECT_GE(reply->arrived - sent, milliseconds(600));
            break;
        }
    }
    EXPECT_EQ(order, (std::vector<uint16_t>{0x0108, 0x0110, 0x0100}));
}

// Both counters and the device's request count keep growing across cases on the same server, so
// each case compares differences from its own starting values.
TEST_F(NetworkTest, DropEveryCountsRequestsAndRepliesTogether) {
    struct Case {
        uint64_t drop_every;
        std::string answered;  // of six reads
        uint64_t reached_the_device;
        NetworkCounters counted;
    };
    // 3: request 1 and its reply are datagrams 1 and 2, request 2 is the 3rd: every second
    // request is lost. 4: every second reply. 5: the 3rd and the 6th request.
    const Case cases[] = {
        {3, "y.y.y.", 3, {.requests_dropped = 3}},
        {4, "y.y.y.", 6, {.replies_dropped = 3}},
        {5, "yy.yy.", 4, {.requests_dropped = 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drop_every);
        const uint64_t requests_before = device.counters().requests;
        const NetworkCounters before = server.network_counters();
        server.set_network({.drop_every = c.drop_every});  // counts from here
        EXPECT_EQ(answered_pattern(6), c.answered);
        EXPECT_EQ(device.counters().requests - requests_before, c.reached_the_device);
        const NetworkCounters after = server.network_counters();
        EXPECT_EQ(after.requests_dropped - before.requests_dropped, c.counted.requests_dropped);
        EXPECT_EQ(after.replies_dropped - before.replies_dropped, c.counted.replies_dropped);
    }
}

// Each run sends 100 reads. Reapplying the same settings with seed 42 must repeat the pattern
// exactly, and seed 43 must differ. The fixture's device and counters span all three runs, so the
// last check covers 300 requests, each either reaching the device or being dropped.
TEST_F(NetworkTest, LossesFollowFromTheSeedAlone) {
    const NetworkImpairments lossy{.loss_rate = 0.3, .seed = 42};
    server.set_network(lossy);
    const std::string first = answered_pattern(100);
    server.set_network(lossy);  // starts the draws afresh
    const std::string again = answered_pattern(100);
    server.set_network({.loss_rate = 0.3, .seed = 43});
    const std::string other_seed = answered_pattern(100);

    EXPECT_EQ(first, again);
    EXPECT_NE(first, other_seed);
    // A reply comes when request and reply both get through: 0.7 * 0.7 of the time.
    const auto replies = std::count(first.begin(), first.end(), 'y');
    EXPECT_GT(replies, 30);
    EXPECT_LT(replies, 70);
    EXPECT_EQ(device.counters().requests + server.network_counters().requests_dropped, 300u);
}

// Checking the exact 24 fates of seed 7 at rate 0.5 pins both the generator and how its draws are
// turned into losses, so a change to either breaks this test.
TEST(NetworkPathTest, DrawsTheSameOnEveryBuild) {
    // The first output of splitmix64 from seed 0, as published with the generator.
    EXPECT_EQ(SplitMix64(0).next(), 0xe220a8397b1dcdafull);
    NetworkPath path({.loss_rate = 0.5, .seed = 7});
    std::string fates;
    for (int i = 0; i < 24; ++i) fates += path.lose_next_datagram() ? 'x' : '-';
    NetworkPath same({.loss_rate = 0.5, .seed = 7});
    for (int i = 0; i < 24; ++i) EXPECT_EQ(same.lose_next_datagram(), fates[i] == 'x');
    EXPECT_EQ(fates, "xx--xxxxxxx------x---xxx");
}

// Adding reordering must not shift the loss draws: `plain` and `with_reorder` agree on every loss.
// `again` draws the hold before the loss, the reverse of `with_reorder`, and still matches it, so
// the two kinds of draw come from separate sequences.
TEST(NetworkPathTest, ReorderDrawsAreSeededAndLeaveTheLossesWhereTheyWere) {
    const NetworkImpairments lossy{.loss_rate = 0.5, .seed = 7};
    NetworkImpairments reordering = lossy;
    reordering.reorder_rate = 0.25;
    reordering.reorder_us = 300;
    NetworkPath plain(lossy), with_reorder(reordering), again(reordering);
    std::string held;
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(plain.lose_next_datagram(), with_reorder.lose_next_datagram()) << i;
        const uint64_t hold = with_reorder.reorder_hold_ns();
        // A hold is either zero or `reorder_us` in nanoseconds: 300 us gives 300'000.
        ASSERT_TRUE(hold == 0 || hold == 300'000) << hold;
        ASSERT_EQ(again.reorder_hold_ns(), hold) << i;
        again.lose_next_datagram();
        held += hold > 0 ? 'h' : '-';
    }
    EXPECT_EQ(held.substr(0, 24), "----h--------------h----");
    const auto count = std::count(held.begin(), held.end(), 'h');
    // At rate 0.25, about 100 of the 400 draws hold; the bounds allow for spread.
    EXPECT_GT(count, 70);
    EXPECT_LT(count, 130);
    EXPECT_EQ(NetworkPath(lossy).reorder_hold_ns(), 0u) << "off unless asked for";
}

// Arrival times in microseconds; 'p' passed (after the wait shown), 'x' lost.
TEST(NetworkPathTest, TheBottleneckHoldsKRequestsAndPassesOneEveryServiceTime) {
    // `pass_bottleneck` takes an arrival time in nanoseconds and returns the wait when the request
    // gets in, or nothing when the queue is full. Tracing the third case (capacity 2, service 10):
    // at 0 it waits 10, at 1 it queues and waits 19, and at 2 it is lost. At 11 the first has
    // left, so it waits 19; 12 and 13 are lost. At 40 the queue is empty, so it waits 10.
    struct Case {
        const char* what;
        uint32_t capacity;
        uint32_t service_us;
        std::vector<uint64_t> arrivals_us;
        std::string verdicts;
        std::vector<uint64_t> passed_after_us;  // of the requests that passed
    };
    const Case cases[] = {
        {"a burst loses what exceeds the queue", 3, 10, {0, 0, 0, 0, 0, 0}, "pppxxx", {10, 20, 30}},
        {"one at a time never waits", 2, 10, {0, 10, 20, 35}, "pppp", {10, 10, 10, 10}},
        {"the queue drains while the burst is sent",
         2,
         10,
         {0, 1, 2, 11, 12, 13, 40},
         "ppxpxxp",
         {10, 19, 19, 10}},
        {"a queue of one lets through one at a time", 1, 10, {0, 5, 10, 15}, "pxpx", {10, 10}},
        {"no bottleneck", 0, 10, {0, 0, 0, 0}, "pppp", {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetworkPath path({.bottleneck = c.capacity, .bottleneck_us = c.service_us});
        std::string verdicts;
        std::vector<uint64_t> waits;
        for (uint64_t at : c.arrivals_us) {
            // Arrivals are placed one second past zero and converted from microseconds to
            // nanoseconds; the returned wait is converted back.
            const auto passed = path.pass_bottleneck(1'000'000'000 + at * 1000);
            verdicts += passed ? 'p' : 'x';
            if (passed) waits.push_back(*passed / 1000);
        }
        EXPECT_EQ(verdicts, c.verdicts);
        EXPECT_EQ(waits, c.passed_after_us);
    }
}

// At rate 1, every reply gets exactly one copy, held back at least 50 us, and only replies are
// copied, so the device serves the request once.
TEST_F(NetworkTest, DuplicatesFollowTheirReplyALittleLater) {
    server.set_network({.duplicate_rate = 1.0});
    const auto sent = WallClock::now();
    client.send(server.endpoint(), read_request(0x0100));
    const auto reply = client.receive();
    const auto copy = client.receive();
    ASSERT_TRUE(reply && copy);
    EXPECT_EQ(copy->bytes, reply->bytes);
    EXPECT_GE(copy->arrived - sent, microseconds(50)) << "the copy is held, not sent with it";
    EXPECT_FALSE(client.receive(20)) << "more than one copy";
    EXPECT_EQ(device.counters().requests, 1u);

    server.set_network({.duplicate_rate = 0.5, .seed = 3});
    // Each receive may pick up either a reply or an earlier reply's copy. Either way, 100
    // datagrams are taken, so whatever remains afterwards equals the number of copies made in this
    // phase.
    for (int i = 0; i < 100; ++i) {
        client.send(server.endpoint(), read_request(0x0100));
        ASSERT_TRUE(client.receive());
    }
    // The extra 1 is the single request from the first phase.
    ASSERT_TRUE(eventually([&] { return device.counters().requests == 101; }));
    std::this_thread::sleep_for(milliseconds(5));  // the last copy's gap is at most 200 us
    int copies = 0;
    while (client.receive(0)) ++copies;
    const uint64_t duplicated = server.network_counters().replies_duplicated;
    // The extra 1 is the copy counted in the first phase; at rate 0.5, about 50 of the 100 replies
    // are copied.
    EXPECT_EQ(duplicated, 1u + copies);
    EXPECT_GT(duplicated, 25u);
    EXPECT_LT(duplicated, 75u);
}

// The pipelined tool sends three requests for each of up to 64 units before it reads a reply.
TEST_F(NetworkTest, AnswersAWindowOf192RequestsInFlightInOrder) {
    // The window is tried with no latency and with 200 us. Each read asks for its own register,
    // 0x1000 + 8*i (i = 191 gives 0x15F8), so each echoed register identifies its request.
    for (uint32_t latency_us : {0u, 200u}) {
        SCOPED_TRACE(latency_us);
        server.set_network({.latency_us = latency_us});
        const uint64_t before = device.counters().requests;
        std::vector<WallClock::time_point> sent;
        for (uint16_t i = 0; i < 192; ++i) {
            sent.push_back(WallClock::now());
            client.send(server.endpoint(), read_request(static_cast<uint16_t>(0x1000 + 8 * i)));
        }
        std::vector<Datagram> replies;
        while (replies.size() < 192) {
            auto reply = client.receive();
            // An empty result ends the loop, so the size check reports the shortfall instead of
            // the test hanging.
            if (!reply) break;
            replies.push_back(std::move(*reply));
        }
        ASSERT_EQ(replies.size(), 192u);
        for (uint16_t i = 0; i < 192; ++i) {
            ASSERT_EQ(echoed_register(replies[i].bytes), 0x1000 + 8 * i) << i;
            // Each reply is measured from its own request's send time, not from the start of the
            // window.
            ASSERT_GE(replies[i].arrived - sent[i], microseconds(latency_us)) << i;
        }
        EXPECT_EQ(device.counters().requests - before, 192u);
    }
}

// A window arrives at once and is served from one batch; the network decides on each request
// and reply in the order they pass the device, as if they had come one by one.
TEST_F(NetworkTest, AWindowMeetsTheSameLossesAsRequestsOneByOne) {
    // Predicts the survivors with an identical path: one draw per request, and a reply draw only
    // when that request got through.
    const NetworkImpairments lossy{.loss_rate = 0.3, .seed = 42};
    NetworkPath path(lossy);
    std::vector<uint16_t> expected;
    for (uint16_t i = 0; i < 150; ++i) {
        const bool request_lost = path.lose_next_datagram();
        // The short-circuit skips the reply draw for a lost request, because a lost request
        // produces no reply datagram and so uses no draw.
        if (!request_lost && !path.lose_next_datagram()) expected.push_back(0x1000 + 8 * i);
    }
    server.set_network(lossy);
    for (uint16_t i = 0; i < 150; ++i) client.send(server.endpoint(), read_request(0x1000 + 8 * i));
    // Waits until every request has either reached the device or been dropped, then drains replies
    // until 50 passes with nothing.
    ASSERT_TRUE(eventually([&] {
        const NetworkCounters c = server.network_counters();
        return device.counters().requests + c.requests_dropped == 150;
    }));
    std::vector<uint16_t> answered;
    while (auto reply = client.receive(50)) answered.push_back(echoed_register(reply->bytes));
    EXPECT_EQ(answered, expected);
}

// Held-back replies come after the ones sent meanwhile; which ones follows from the seed.
TEST_F(NetworkTest, ReorderingLetsLaterRepliesOvertakeTheHeldOnes) {
    // There are no losses here, so each reply takes exactly one hold draw in send order. Held
    // replies all wait the same 100 ms, keep their relative order and come after all the on-time
    // ones.
    const NetworkImpairments reordering{.reorder_rate = 0.3, .reorder_us = 100'000, .seed = 5};
    NetworkPath path(reordering);
    std::vector<uint16_t> on_time, held_back;
    for (uint16_t i = 0; i < 40; ++i) {
        (path.reorder_hold_ns() > 0 ? held_back : on_time).push_back(0x1000 + 8 * i);
    }
    ASSERT_FALSE(held_back.empty());
    std::vector<uint16_t> expected = on_time;
    expected.insert(expected.end(), held_back.begin(), held_back.end());

    server.set_network(reordering);
    const auto sent = WallClock::now();
    for (uint16_t i = 0; i < 40; ++i) client.send(server.endpoint(), read_request(0x1000 + 8 * i));
    std::vector<uint16_t> order;
    while (order.size() < 40) {
        auto reply = client.receive();
        if (!reply) break;
        order.push_back(echoed_register(reply->bytes));
        // Every reply past the on-time count is a held one, so it must come at least 100 ms after
        // the window was sent.
        if (order.size() > on_time.size()) {
            EXPECT_GE(reply->arrived - sent, milliseconds(100)) << "held back too briefly";
        }
    }
    EXPECT_EQ(order, expected);
    const NetworkCounters counters = server.network_counters();
    EXPECT_EQ(counters.replies_reordered, held_back.size());
    EXPECT_EQ(counters.replies_delayed, held_back.size());
}

// A burst longer than the queue loses its excess; what passed is answered one service time
// after the other, and once the queue has drained a request passes again.
TEST_F(NetworkTest, ABottleneckLosesWhatABurstSendsBeyondItsQueue) {
    struct Case {
        uint32_t capacity;
        uint16_t burst;
    };
    // Because the whole burst arrives while the first request is still in service, exactly
    // `capacity` requests get in and the rest are lost. For example, capacity 5 with a burst of 12
    // gives 5 answers and 7 losses.
    constexpr uint32_t SERVICE_US = 10'000;  // far longer than a burst takes to send
    for (const Case c : {Case{1, 4}, Case{5, 12}, Case{16, 40}}) {
        SCOPED_TRACE(c.capacity);
        server.set_network({.bottleneck = c.capacity, .bottleneck_us = SERVICE_US});
        const NetworkCounters before = server.network_counters();
        const uint64_t requests_before = device.counters().requests;
        const auto sent = WallClock::now();
        for (uint16_t i = 0; i < c.burst; ++i) {
            client.send(server.endpoint(), read_request(0x1000 + 8 * i));
        }
        std::vector<uint16_t> answered;
        while (auto reply = client.receive(200)) {
            answered.push_back(echoed_register(reply->bytes));
            // The k-th answer has waited at least k service times, because the bottleneck passes
            // one request per service time.
            EXPECT_GE(reply->arrived - sent, microseconds(SERVICE_US) * answered.size());
        }
        std::vector<uint16_t> expected;
        for (uint16_t i = 0; i < c.capacity; ++i) expected.push_back(0x1000 + 8 * i);
        EXPECT_EQ(answered, expected);
        EXPECT_EQ(device.counters().requests - requests_before, c.capacity);
        EXPECT_EQ(
            server.network_counters().requests_over_bottleneck - before.requests_over_bottleneck,
            c.burst - c.capacity);
        // After the last answer the queue is empty, so a single read must get through again.
        EXPECT_TRUE(answered_pattern(1) == "y") << "drained, it lets a request through again";
    }
}

// Defaults mean no impairment. Settings read back exactly as set, and counters can still be read
// after `stop`; they are zero because nothing was sent.
TEST_F(NetworkTest, OffByDefaultAndReadableAsSet) {
    EXPECT_EQ(server.network(), NetworkImpairments{});
    EXPECT_FALSE(server.network().any());
    const NetworkImpairments lossy{.drop_every = 7, .seed = 9};
    server.set_network(lossy);
    EXPECT_EQ(server.network(), lossy);
    server.stop();
    EXPECT_EQ(server.network_counters().requests_dropped, 0u);
}

// Impairments passed at construction apply from the first datagram: with `drop_every = 1`, the
// greeting itself is dropped, so the device sees no request. The dropped count can still be read
// after `stop`.
TEST(NetworkOptions, ApplyFromTheStartAndCountersOutliveTheServer) {
    Device device;
    Server server(device, {.network = {.drop_every = 1}});
    UdpClient client;
    client.send(server.endpoint(), GREETING);
    ASSERT_TRUE(eventually([&] { return server.network_counters().requests_dropped == 1; }));
    server.stop();
    EXPECT_EQ(server.network_counters().requests_dropped, 1u);
    EXPECT_EQ(device.counters().requests, 0u);
}

}  // namespace
}  // namespace devsim
