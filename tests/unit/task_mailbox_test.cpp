// The task mailbox: task commands, the start and completion polls, the release writes, the
// reset task and the host-control query, checked against the device's request log.

#include "link/task_mailbox.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "link/link.h"
#include "support/device_fixture.h"
#include "support/request_text.h"
#include "support/scripted_peer.h"

namespace {

using devsim::RegisterValue;

// The start poll writes the last status it read back to 0x4010. Here byte 0 is 02, the busy status
// that counts as the task being taken up.
const std::string STATUS_BUSY = "W 4010 02 00 00 00 00 00 00 00";  // start poll hand-back
// The hand-back written when the start poll ran out while the host still read as idle, with status
// 01.
const std::string STATUS_IDLE = "W 4010 01 00 00 00 00 00 00 00";
// Printed with its trailing space and no newline when the completion poll runs out.
const std::string DONE_TIME_OUT = "check_task_done : time out, host busy ! ";

// For example, pauses_of(1000, 20) is twenty 1000-microsecond pauses, one for each failed start
// poll.
std::vector<unsigned> pauses_of(unsigned microseconds, size_t count) {
    return std::vector<unsigned>(count, microseconds);
}

// Lets a test against a silent device run in milliseconds instead of a second per poll: every
// receive of the link then fails at once, as it fails after its 1-second time-out. Poll counts
// and decisions do not depend on how long the receive waited.
void fail_receives_at_once() {
    set_reply_timeout_nanoseconds(0);
}

// Connected like SpiEngineTest, but with no check of the device's refusals at tear-down.
struct TaskMailboxTest : DeviceTest {
    void SetUp() override {
        DeviceTest::SetUp();
        connect();
    }
    // Changes only the fault fields the lambda sets; the rest keep the values given earlier in the
    // test.
    void faults(const std::function<void(devsim::Faults&)>& change) {
        device.update_faults(change);
    }
    // The device serves on its own thread: when the tool no longer waits for replies, let the
    // device catch up with the requests sent before reading its log.
    void settle(uint64_t requests) {
        // Gives up after 2 seconds instead of hanging. The request log is then checked as it
        // stands.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (device.counters().requests < requests &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void busy_polls(unsigned polls) {
        // Reads the current timing and changes only task_busy_polls, so the other timing settings
        // survive.
        devsim::Timing timing = device.timing();
        timing.task_busy_polls = polls;
        device.set_timing(timing);
    }
};

TEST_F(TaskMailboxTest, AReadTaskPostsPollsFetchesAndReleases) {
    // The read task's argument 8 is the EEPROM address it starts at, as the data check below
    // shows.
    device.write_eeprom(8, std::vector<uint8_t>{10, 20, 30, 40, 50});
    // Filled with 0xEE, so any byte the read fails to overwrite would show.
    uint8_t data[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    Outcome outcome =
        capture_run([&] { EXPECT_EQ(udp_read_from_external_ram(0x0904, 8, data), 0); });
    EXPECT_EQ(outcome.output, "");
    // The sequence is: command to 0x4000 with 0x80 in byte 0, a start poll, the hand-back, a
    // completion poll, the data read at 0x4008, and a release that writes the command again to
    // 0x4010.
    EXPECT_EQ(request_lines(device), (std::vector<std::string>{
                                         "W 4000 80 09 04 00 00 00 00 08",
                                         "R 4000",
                                         STATUS_BUSY,
                                         "R 4000",
                                         "R 4008",
                                         "W 4010 80 09 04 00 00 00 00 08",
                                     }));
    // The 4 bytes read, then what the device left in the rest of its data register.
    EXPECT_EQ(std::vector<uint8_t>(data, data + 4), (std::vector<uint8_t>{10, 20, 30, 40}));
    RegisterValue left = device.register_value(0x4008);
    // All 8 bytes of data equal register 0x4008 as the device left it, so the whole register is
    // copied into data.
    EXPECT_EQ(std::vector<uint8_t>(data, data + 8), std::vector<uint8_t>(left.begin(), left.end()));
    // There is no pause because the start poll saw busy at once and the completion poll saw idle
    // at once.
    EXPECT_TRUE(recorded_pauses().microseconds.empty()) << "each poll saw what it waited for";
    EXPECT_TRUE(device.refusals().empty());
}

TEST_F(TaskMailboxTest, AWriteTaskLoadsItsDataFirst) {
    const uint8_t data[8] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    devsim::Eeprom before = device.eeprom();
    // Code 0x0902 with argument 28 writes EEPROM bytes 28 and 29 only, as the check below shows.
    EXPECT_EQ(udp_write_to_external_ram(0x0902, 28, data), 0);
    // The data register 0x4008 is loaded before the command is posted. A write task has no data
    // read, and its release carries the command with byte 0 clear.
    EXPECT_EQ(request_lines(device), (std::vector<std::string>{
                                         "W 4008 12 34 56 78 9a bc de f0",
                                         "W 4000 00 09 02 00 00 00 00 1c",
                                         "R 4000",
                                         STATUS_BUSY,
                                         "R 4000",
                                         "W 4010 00 09 02 00 00 00 00 1c",
                                     }));
    // Copied before the task, so every other byte is checked as unchanged.
    devsim::Eeprom expected = before;
    expected[28] = 0x12;
    expected[29] = 0x34;
    EXPECT_EQ(device.eeprom(), expected) << "only the task's 2 bytes are written";
}

struct CommandCase {
    bool read;
    uint16_t code;
    uint32_t argument;
    std::string command;
};

TEST_F(TaskMailboxTest, TheTaskCommandCarriesCodeAndArgumentHighByteFirst) {
    // Byte 0 is 0x80 for a read and 0x00 for a write. Bytes 1-2 are the code, high byte first.
    // Byte 3 stays 0. Bytes 4-7 are the 32-bit argument, high byte first, so 0xfffe gives 00 00 ff
    // fe.
    const std::vector<CommandCase> cases = {
        {true, 0x0904, 8, "80 09 04 00 00 00 00 08"},
        {true, 0x0908, 0x00000100, "80 09 08 00 00 00 01 00"},
        {false, 0x0901, 0x01020304, "00 09 01 00 01 02 03 04"},
        {false, 0x0000, 0, "00 00 00 00 00 00 00 00"},
        {true, 0x0901, 0xfffe, "80 09 01 00 00 00 ff fe"},
    };
    uint8_t data[8] = {};
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.command);
        // Cleared for each case, so posted_tasks sees only this case's command.
        device.clear_request_log();
        int result = c.read ? udp_read_from_external_ram(c.code, c.argument, data)
                            : udp_write_to_external_ram(c.code, c.argument, data);
        EXPECT_EQ(result, 0);
        // Each call posts exactly one task command.
        EXPECT_EQ(posted_tasks(device), std::vector<std::string>{c.command});
    }
    // The all-zero write is the same command the reset task posts, and the device counts it as one
    // host reset.
    EXPECT_EQ(device.counters().host_resets, 1u);
}

TEST_F(TaskMailboxTest, AStartPollThatRunsOutFailsAfterTwentyPolls) {
    // The device never shows the task as taken up, so every start poll reads idle.
    faults([](devsim::Faults& f) { f.task_never_starts = true; });
    uint8_t data[8] = {};
    Outcome outcome =
        capture_run([&] { EXPECT_EQ(udp_read_from_external_ram(0x0904, 8, data), -1); });
    EXPECT_EQ(outcome.output, "") << "a start time-out prints nothing";
    std::vector<std::string> expected = {"W 4000 80 09 04 00 00 00 00 08"};
    append(expected, "R 4000", 20);
    append(expected, STATUS_IDLE);  // made even so; no completion poll, no data read, no release
    EXPECT_EQ(request_lines(device), expected);
    // One 1000-microsecond pause follows each of the 20 failed polls, the last one included.
    EXPECT_EQ(recorded_pauses().microseconds, pauses_of(1000, 20));
    EXPECT_TRUE(recorded_pauses().seconds.empty());

    device.clear_request_log();
    // The same start time-out on a write task: the zero data load and the command go out, then the
    // same 20 polls and idle hand-back.
    EXPECT_EQ(udp_write_to_external_ram(0x0901, 16, data), -1);
    expected = {"W 4008 00 00 00 00 00 00 00 00", "W 4000 00 09 01 00 00 00 00 10"};
    append(expected, "R 4000", 20);
    append(expected, STATUS_IDLE);
    EXPECT_EQ(request_lines(device), expected);
}

// The virtual device cannot leave idle on a chosen poll: a scripted peer can.
struct StartPollCase {
    size_t busy_from_poll;  // the first poll that sees the task taken up (0: never)
    int result;
    // The number of status reads expected at 0x4000.
    size_t polls;
    // The number of 1000-microsecond pauses, one after each poll that read idle.
    size_t pauses;
    // The value written back to 0x4010: 2 when the last poll read busy, 1 otherwise.
    uint8_t handed_back;
};

TEST(CheckTaskStartTest, OnlyABusyStatusBeforeTheTwentiethPollCountsAsStarted) {
    // A busy status on poll n below 20 starts the task after n polls and n - 1 pauses. Busy first
    // on poll 20 still fails, with 19 pauses. Never busy fails after 20 polls and 20 pauses.
    const std::vector<StartPollCase> cases = {
        {1, 0, 1, 0, 2},     {2, 0, 2, 1, 2},    {19, 0, 19, 18, 2},
        {20, -1, 20, 19, 2}, {0, -1, 20, 20, 1},
    };
    for (const StartPollCase& c : cases) {
        SCOPED_TRACE(c.busy_from_poll);
        size_t status_reads = 0;
        // Answers the greeting and every write normally. Each read is a status poll, answered with
        // 2 (busy) from poll busy_from_poll on and with 1 before that.
        ScriptedPeer peer([&](const Bytes& request, size_t) -> std::vector<Bytes> {
            if (ScriptedPeer::is_greeting(request)) return {ScriptedPeer::greeting_answer()};
            if (ScriptedPeer::is_write(request)) return {ScriptedPeer::write_reply(request)};
            ++status_reads;
            bool busy = c.busy_from_poll != 0 && status_reads >= c.busy_from_poll;
            return {ScriptedPeer::read_reply(request, Bytes{static_cast<uint8_t>(busy ? 2 : 1)})};
        });
        ASSERT_EQ(capture_run([&] {
                      open_link("127.0.0.1", peer.port());
                      greet_device();
                  }).output,
                  "connect success!\n");
        // Cleared after the greeting, so only the poll pauses are compared.
        clear_recorded_pauses();
        EXPECT_EQ(check_task_start(), c.result);
        close_link();
        std::vector<Bytes> requests = peer.requests();
        // The greeting, the polls and one hand-back write: nothing else may be sent.
        ASSERT_EQ(requests.size(), 1 + c.polls + 1);
        for (size_t i = 1; i <= c.polls; ++i) {
            EXPECT_TRUE(ScriptedPeer::is_read(requests[i]));
            EXPECT_EQ(ScriptedPeer::register_of(requests[i]), 0x4000);
        }
        const Bytes& hand_back = requests.back();
        ASSERT_TRUE(ScriptedPeer::is_write(hand_back));
        EXPECT_EQ(ScriptedPeer::register_of(hand_back), 0x4010);
        // Byte 4 of the raw write request is compared with the value the last poll read.
        EXPECT_EQ(hand_back[4], c.handed_back) << "the last poll's value goes back";
        EXPECT_EQ(recorded_pauses().microseconds, pauses_of(1000, c.pauses));
    }
}

TEST(CheckTaskStartTest, ARefusedPollIsDecidedOnItsBytes) {
    ScriptedPeer peer([](const Bytes& request, size_t) -> std::vector<Bytes> {
        if (ScriptedPeer::is_greeting(request)) return {ScriptedPeer::greeting_answer()};
        if (ScriptedPeer::is_write(request)) return {ScriptedPeer::write_reply(request)};
        // Every status read is answered with byte 2 and the extra 0x00 argument. The start poll
        // still decides on the byte 2 and counts the task as started at its first poll.
        return {ScriptedPeer::read_reply(request, Bytes{2}, 0x00)};
    });
    capture_run([&] {
        open_link("127.0.0.1", peer.port());
        greet_device();
    });
    EXPECT_EQ(check_task_start(), 0);
    close_link();
    EXPECT_EQ(peer.requests().size(), 3u) << "greeting, one poll, the hand-back";
}

TEST_F(TaskMailboxTest, ACompletionPollThatRunsOutPrintsItsMessage) {
    // The task is taken up but never finishes, so every completion poll reads busy.
    faults([](devsim::Faults& f) { f.task_never_finishes = true; });
    uint8_t data[8] = {};
    Outcome outcome =
        capture_run([&] { EXPECT_EQ(udp_read_from_external_ram(0x0904, 8, data), -1); });
    EXPECT_EQ(outcome.output, DONE_TIME_OUT);
    // The start poll passes on its first read. The completion poll then reads 200 times and gives
    // up.
    std::vector<std::string> expected = {"W 4000 80 09 04 00 00 00 00 08", "R 4000", STATUS_BUSY};
    append(expected, "R 4000", 200);  // then no data read and no release
    EXPECT_EQ(request_lines(device), expected);
    // Each completion poll pauses 30000 microseconds, all 200 of them, the last one included.
    EXPECT_EQ(recorded_pauses().microseconds, pauses_of(30000, 200));
}

struct DonePollCase {
    unsigned busy_polls;  // status reads that show busy after the command
    // Expected return of the read task.
    int result;
    // The number of completion polls expected after the start poll's single read.
    size_t done_polls;
    // The exact text expected to be printed.
    std::string output;
};

TEST_F(TaskMailboxTest, IdleOnTheTwoHundredthCompletionPollIsStillATimeOut) {
    // One busy read goes to the start poll; the rest to the completion poll.
    const std::vector<DonePollCase> cases = {
        {2, 0, 2, ""},
        {199, 0, 199, ""},
        {200, -1, 200, DONE_TIME_OUT},
    };
    for (const DonePollCase& c : cases) {
        SCOPED_TRACE(c.busy_polls);
        // Set before each case; the device uses it for the task posted next.
        busy_polls(c.busy_polls);
        device.clear_request_log();
        clear_recorded_pauses();
        uint8_t data[8] = {};
        Outcome outcome =
            capture_run([&] { EXPECT_EQ(udp_read_from_external_ram(0x0901, 0, data), c.result); });
        EXPECT_EQ(outcome.output, c.output);
        std::vector<std::string> expected = {"W 4000 80 09 01 00 00 00 00 00", "R 4000",
                                             STATUS_BUSY};
        append(expected, "R 4000", c.done_polls);
        // Only a finished task reads 0x4008 and releases through 0x4010.
        if (c.result == 0) {
            append(expected, "R 4008");
            append(expected, "W 4010 80 09 01 00 00 00 00 00");
        }
        EXPECT_EQ(request_lines(device), expected);
        // One 30000-microsecond pause follows each completion poll except the one that saw idle.
        // The 200-poll time-out therefore records 199 pauses, unlike the 200 of a task that never
        // finishes.
        EXPECT_EQ(recorded_pauses().microseconds, pauses_of(30000, c.done_polls - 1));
    }
}

TEST_F(TaskMailboxTest, AFailingStepEndsTheTaskAtOnce) {
    struct Case {
        const char* name;
        bool read;
        uint16_t refused;
        std::vector<std::string> requests;
    };
    // Each refused register stops the task at the step that used it: no request follows the
    // refused one.
    const std::vector<Case> cases = {
        {"write task, data load refused: no command posted",
         false,
         0x4008,
         {"W 4008 aa bb 00 00 00 00 00 00"}},
        {"read task, command refused: no polls", true, 0x4000, {"W 4000 80 09 02 00 00 00 00 0c"}},
        {"write task, command refused: no polls",
         false,
         0x4000,
         {"W 4008 aa bb 00 00 00 00 00 00", "W 4000 00 09 02 00 00 00 00 0c"}},
        {"read task, data read refused: no release",
         true,
         0x4008,
         {"W 4000 80 09 02 00 00 00 00 0c", "R 4000", STATUS_BUSY, "R 4000", "R 4008"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The assignment replaces the previous case's refused register.
        faults([&](devsim::Faults& f) { f.nak_register = c.refused; });
        device.clear_request_log();
        // Only the first two data bytes are set, so a write task's data load reads aa bb followed
        // by zeros.
        uint8_t data[8] = {0xaa, 0xbb};
        Outcome outcome = capture_run([&] {
            EXPECT_EQ(c.read ? udp_read_from_external_ram(0x0902, 12, data)
                             : udp_write_to_external_ram(0x0902, 12, data),
                      -1);
        });
        EXPECT_EQ(outcome.output, "");
        EXPECT_EQ(request_lines(device), c.requests);
    }
}

TEST_F(TaskMailboxTest, AWriteTaskWhoseDataLoadGetsNoReplyPostsNoCommand) {
    // The silent data register makes the load's receive fail, and with the time-out at zero this
    // takes no second.
    fail_receives_at_once();
    faults([](devsim::Faults& f) { f.silent_register = 0x4008; });
    const uint8_t data[8] = {1};
    uint64_t sent = device.counters().requests;
    Outcome outcome =
        capture_run([&] { EXPECT_EQ(udp_write_to_external_ram(0x0901, 0, data), -1); });
    // The message comes from the register write whose reply never came.
    EXPECT_EQ(outcome.output, "WRReg64: recvfrom is fail!\n");
    // Replies are not awaited, so the test waits for the device to log the one request before
    // checking that no command followed it.
    settle(sent + 1);
    EXPECT_EQ(request_lines(device), std::vector<std::string>{"W 4008 01 00 00 00 00 00 00 00"});
}

TEST_F(TaskMailboxTest, TheResetTaskAndItsFurtherPolls) {
    // The reset task posts the all-zero task, then runs a further start poll and a further
    // completion poll.
    Outcome outcome = capture_run([&] { EXPECT_EQ(set_reset_host(), 0); });
    EXPECT_EQ(outcome.output, "");
    std::vector<std::string> expected = {
        "W 4008 00 00 00 00 00 00 00 00",
        "W 4000 00 00 00 00 00 00 00 00",
        "R 4000",
        STATUS_BUSY,
        "R 4000",
        "W 4010 00 00 00 00 00 00 00 00",
    };
    // The further start poll finds the host idle 20 times and fails (ignored) ...
    append(expected, "R 4000", 20);
    append(expected, STATUS_IDLE);
    // ... the further completion poll ends at its first poll, and the zero write follows.
    append(expected, "R 4000");
    append(expected, "W 4010 00 00 00 00 00 00 00 00");
    EXPECT_EQ(request_lines(device), expected);
    // The device counts the reset once, although further polls follow the all-zero command.
    EXPECT_EQ(device.counters().host_resets, 1u);
    // The only pauses come from the 20 failed further start polls; a completion poll that ends at
    // once records none.
    EXPECT_EQ(recorded_pauses().microseconds, pauses_of(1000, 20));
    EXPECT_TRUE(device.refusals().empty());
}

TEST_F(TaskMailboxTest, TheResetGoesOnWhateverItsTaskReturned) {
    faults([](devsim::Faults& f) { f.task_never_starts = true; });
    // The task's start poll runs out, which ends the task without a completion poll or release.
    // The reset still runs its further polls.
    EXPECT_EQ(set_reset_host(), -1) << "the host never took the reset";
    std::vector<std::string> expected = {"W 4008 00 00 00 00 00 00 00 00",
                                         "W 4000 00 00 00 00 00 00 00 00"};
    append(expected, "R 4000", 20);
    append(expected, STATUS_IDLE);
    append(expected, "R 4000", 20);
    append(expected, STATUS_IDLE);
    append(expected, "R 4000");
    append(expected, "W 4010 00 00 00 00 00 00 00 00");
    EXPECT_EQ(request_lines(device), expected);
    // With the task never taken up, the device counts no host reset.
    EXPECT_EQ(device.counters().host_resets, 0u);
    // The two start polls of 20 failures each give forty 1000-microsecond pauses.
    EXPECT_EQ(recorded_pauses().microseconds, pauses_of(1000, 40));
}

TEST_F(TaskMailboxTest, PollsOfASilentDeviceNeverPass) {
    fail_receives_at_once();
    faults([](devsim::Faults& f) { f.silent = true; });
    uint64_t sent = device.counters().requests;

    // With no replies, each start poll counts as not started, and the hand-back's missing reply is
    // what gets printed.
    Outcome outcome = capture_run([&] { EXPECT_EQ(check_task_start(), -1); });
    EXPECT_EQ(outcome.output, "WRReg64: recvfrom is fail!\n") << "the unanswered hand-back";
    // sent accumulates the request totals: 20 polls plus the hand-back make 21 requests.
    settle(sent += 21);
    std::vector<std::string> expected;
    append(expected, "R 4000", 20);
    append(expected, STATUS_IDLE);
    EXPECT_EQ(request_lines(device), expected);
    EXPECT_EQ(recorded_pauses().microseconds, pauses_of(1000, 20));

    device.clear_request_log();
    clear_recorded_pauses();
    outcome = capture_run([&] { EXPECT_EQ(check_task_done(), -1); });
    EXPECT_EQ(outcome.output, DONE_TIME_OUT);
    // 200 more requests from the completion polls, which pause but print only the time-out.
    settle(sent += 200);
    EXPECT_EQ(request_lines(device), std::vector<std::string>(200, "R 4000"));
    EXPECT_EQ(recorded_pauses().microseconds, pauses_of(30000, 200));

    EXPECT_EQ(host_controled_by(), 0) << "no reply: the host is not taken to hold anything";
    // One more request for the host-control read of 0x4010.
    settle(sent += 1);

    device.clear_request_log();
    uint8_t data[8] = {};
    // The read task fails at its command, whose reply never comes, so nothing after the command is
    // sent.
    outcome = capture_run([&] { EXPECT_EQ(udp_read_from_external_ram(0x0904, 8, data), -1); });
    EXPECT_EQ(outcome.output, "WRReg64: recvfrom is fail!\n");
    settle(sent += 1);
    EXPECT_EQ(request_lines(device), std::vector<std::string>{"W 4000 80 09 04 00 00 00 00 08"});
}

TEST_F(TaskMailboxTest, HostControlReadsByteZero) {
    // With the default device, byte 0 of 0x4010 reads 0.
    EXPECT_EQ(host_controled_by(), 0);
    // With host_hold_reads at 2, the next two reads of 0x4010 report the host as held, and the
    // third reads 0 again.
    faults([](devsim::Faults& f) { f.host_hold_reads = 2; });
    EXPECT_EQ(host_controled_by(), 1);
    EXPECT_EQ(host_controled_by(), 1);
    EXPECT_EQ(host_controled_by(), 0);
    // Each of the four queries is a single read of 0x4010.
    EXPECT_EQ(request_lines(device), std::vector<std::string>(4, "R 4010"));
    faults([](devsim::Faults& f) {
        f.host_hold_reads = 5;
        // With 0x4010 refused, the hold setting no longer shows in the answer.
        f.nak_register = 0x4010;
    });
    EXPECT_EQ(host_controled_by(), 0) << "the refusal's bytes carry 0";
}

}  // namespace
