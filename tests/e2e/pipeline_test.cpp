// Requests in flight (--pipeline): the same exact results as one request at a time, through
// latency, loss and duplicates; and one request at a time against a device that does not echo.
#include <algorithm>
#include <optional>
#include <thread>

#include "e2e_fixture.h"

namespace {

using devsim::NetworkImpairments;

const std::vector<std::string> PIPELINE = {"--pipeline", "32"};

const std::string DUMP_OUT = "File Open successed!\nread wait ...\nread flash successed.\n";
const std::string NO_ECHO_NOTE = "the device does not echo its requests: one request at a time\n";

// --- Programming and verifying through an impaired network -------------------------------

// A LAN's latency throughout; losses far enough apart that no unit loses two of its tries.
struct NetworkCase {
    const char* name;
    NetworkImpairments network;
};
void PrintTo(const NetworkCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

const NetworkCase NETWORK_CASES[] = {
    {"Latency", {.latency_us = 200}},
    {"LossesAtLatency", {.latency_us = 200, .drop_every = 150000, .loss_rate = 5e-6, .seed = 21}},
    {"DuplicatesAtLatency", {.latency_us = 200, .duplicate_rate = 0.01, .seed = 22}},
};

constexpr size_t PIPELINED_IMAGE_SIZE = 512 * 1024;

class PipelineTest : public ZarvikTest<std::tuple<Build, NetworkCase>> {};

TEST_P(PipelineTest, ProgramAndVerifyAreExact) {
    const NetworkCase& the_case = std::get<NetworkCase>(GetParam());
    const std::filesystem::path image_path = scratch / "image.bin";
    const std::vector<uint8_t> image = random_bytes(PIPELINED_IMAGE_SIZE, 121);
    write_file(image_path, image);
    device.device.write_flash(0, random_bytes(FLASH_SIZE, 122));
    device.server->set_network(the_case.network);
    std::vector<std::string> options = PIPELINE;
    options.insert(options.end(), {"-w", image_path.string(), "--verify", image_path.string()});

    ToolRun result = run(at_device(options), 300s);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(without_loss_lines(result.out),
              device.greeting_and_report() + "File open successed!\n" +
                  page_lines(PIPELINED_IMAGE_SIZE, image_path.string()) +
                  "file read over!!\nwrite flash successed.\n");
    EXPECT_TRUE(result.err.ends_with(verify_matches_line(image_path, PIPELINED_IMAGE_SIZE)))
        << result.err;
    EXPECT_EQ(count_retry_lines(result.err) + 1, lines_of(result.err).size()) << result.err;
    const std::vector<uint8_t> flash = device.device.flash();
    const std::vector<uint8_t> expected = erased_then(image);
    EXPECT_TRUE(flash == expected)
        << "the flash differs from the image at byte " << first_difference(flash, expected);
    const devsim::NetworkCounters network = device.server->network_counters();
    record_figure("seconds", result.elapsed.count());
    record_figure("retried_units", count_retry_lines(result.err));
    record_figure("datagrams_lost", network.requests_dropped + network.replies_dropped);
    record_figure("replies_duplicated", network.replies_duplicated);
    // A page tried again after a loss in its middle starts anew while the lost attempt's page
    // is still open: the device drops that one and says so.
    record_refusals(device.device);
}

INSTANTIATE_TEST_SUITE_P(Slow, PipelineTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(NETWORK_CASES)),
                         case_and_build_name<NetworkCase>);

// --- The whole flash in flight -----------------------------------------------------------

class PipelinedWholeFlashTest : public ZarvikTest<Build> {
  protected:
    ToolRun dump_whole_flash_through(const devsim::NetworkImpairments& network);
};

TEST_P(PipelinedWholeFlashTest, WholeFlashProgramAndDumpAtFullSpeed) {
    const std::filesystem::path image_path = scratch / "image.bin";
    const std::filesystem::path dump_path = scratch / "dump.bin";
    const std::vector<uint8_t> image = random_bytes(FLASH_SIZE, 132);
    write_file(image_path, image);
    device.device.fill_flash(0x00);  // only an erase and a whole program make it the image
    std::vector<std::string> program = PIPELINE;
    program.insert(program.end(), {"-w", image_path.string()});
    std::vector<std::string> dump = PIPELINE;
    dump.insert(dump.end(), {"-r", dump_path.string()});

    ToolRun programmed = run(at_device(program), WHOLE_FLASH_LIMIT);
    ToolRun dumped = run(at_device(dump), WHOLE_FLASH_LIMIT);

    EXPECT_EQ(programmed.status, 0);
    EXPECT_EQ(programmed.out, device.greeting_and_report() + "File open successed!\n" +
                                  page_lines(FLASH_SIZE, image_path.string()) +
                                  "write flash successed.\n");
    EXPECT_EQ(programmed.err, "");
    EXPECT_TRUE(device.device.refusals().empty()) << refusal_kinds(device.device.refusals());
    EXPECT_EQ(dumped.status, 0);
    EXPECT_EQ(dumped.out, device.greeting_and_report() + DUMP_OUT);
    EXPECT_EQ(dumped.err, "");
    const std::vector<uint8_t> flash = device.device.flash();
    EXPECT_TRUE(flash == image) << "the flash differs from the image at byte "
                                << first_difference(flash, image);
    const std::vector<uint8_t> dumped_bytes = read_file(dump_path);
    EXPECT_TRUE(dumped_bytes == flash)
        << dumped_bytes.size() << " bytes dumped, differing from byte "
        << first_difference(dumped_bytes, flash);
    record_figure("program_seconds", programmed.elapsed.count());
    record_figure("dump_seconds", dumped.elapsed.count());
}

// A whole random flash dumped with requests in flight through `network`: status 0, the usual
// output, nothing on standard error but retry lines, and the dump exact.
ToolRun PipelinedWholeFlashTest::dump_whole_flash_through(
    const devsim::NetworkImpairments& network) {
    const std::filesystem::path dump_path = scratch / "dump.bin";
    const std::vector<uint8_t> flash = random_bytes(FLASH_SIZE, 133);
    device.device.write_flash(0, flash);
    device.server->set_network(network);
    std::vector<std::string> dump = PIPELINE;
    dump.insert(dump.end(), {"-r", dump_path.string()});

    ToolRun dumped = run(at_device(dump), WHOLE_FLASH_LIMIT);

    EXPECT_EQ(dumped.status, 0);
    EXPECT_EQ(without_loss_lines(dumped.out), device.greeting_and_report() + DUMP_OUT);
    EXPECT_EQ(count_retry_lines(dumped.err), lines_of(dumped.err).size()) << dumped.err;
    const std::vector<uint8_t> dumped_bytes = read_file(dump_path);
    EXPECT_TRUE(dumped_bytes == flash)
        << dumped_bytes.size() << " bytes dumped, differing from byte "
        << first_difference(dumped_bytes, flash);
    record_figure("seconds", dumped.elapsed.count());
    record_figure("retried_units", count_retry_lines(dumped.err));
    return dumped;
}

// Through a LAN's latency and periodic and random losses: every unit a loss touches is tried
// again. A few losses only: each costs a second's time-out.
TEST_P(PipelinedWholeFlashTest, WholeFlashDumpThroughLatencyAndLosses) {
    ToolRun dumped = dump_whole_flash_through(
        {.latency_us = 200, .drop_every = 3000000, .loss_rate = 3e-7, .seed = 23});

    const devsim::NetworkCounters network = device.server->network_counters();
    EXPECT_GE(count_retry_lines(dumped.err), 1u) << "no loss reached the dump";
    record_figure("datagrams_lost", network.requests_dropped + network.replies_dropped);
}

// The same with duplicated replies too, whose copies come behind later words' replies: a copy
// taken for a later word's read-back (they look alike) holds a value read shortly before, and
// that word is read again until two reads agree.
TEST_P(PipelinedWholeFlashTest, WholeFlashDumpThroughLatencyLossesAndDuplicates) {
    dump_whole_flash_through({.latency_us = 200,
                              .drop_every = 3000000,
                              .loss_rate = 3e-7,
                              .duplicate_rate = 0.01,
                              .seed = 23});

    record_figure("replies_duplicated", device.server->network_counters().replies_duplicated);
}

INSTANTIATE_TEST_SUITE_P(Slow, PipelinedWholeFlashTest, ::testing::ValuesIn(all_builds()),
                         build_name);

// --- Losses found from the reply order ---------------------------------------------------

// A whole random flash dumped through losses that a window finds from the order of the
// replies (for the window's last units, from the reply to a probe sent after them; else on its
// adaptive timer), not by a second's wait.
struct LossCase {
    const char* name;
    NetworkImpairments network;
    std::vector<std::string> options = PIPELINE;
    bool order_only = false;  // every loss found from the order (a single loss inside a window)
    std::optional<uint64_t> delayed_request = {};  // its reply held back 300 ms
    // Below the whole flash: the first bytes are read by a verify of them instead of a dump,
    // where the losses, not the whole flash, are the subject (a whole dump per row would cost
    // the suite minutes).
    size_t bytes = FLASH_SIZE;
};
void PrintTo(const LossCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

// Requests and replies alternate through the device once a window is full: six periods one
// apart lose each of a unit's three requests and three replies in turn (a verify of the first
// 512 KiB passes some 790,000 datagrams through the device: two losses each).
constexpr size_t PART = 512 * 1024;
const LossCase LOSS_CASES[] = {
    {"OneLossAtDatagram1", {.drop_every = 300001}, PIPELINE, true, {}, PART},
    {"OneLossAtDatagram2", {.drop_every = 300002}, PIPELINE, true, {}, PART},
    {"OneLossAtDatagram3", {.drop_every = 300003}, PIPELINE, true, {}, PART},
    {"OneLossAtDatagram4", {.drop_every = 300004}, PIPELINE, true, {}, PART},
    {"OneLossAtDatagram5", {.drop_every = 300005}, PIPELINE, true, {}, PART},
    {"OneLossAtDatagram6", {.drop_every = 300006}, PIPELINE, true, {}, PART},
    {"LossesInARow",
     {.loss_rate = 0.005, .seed = 41},
     {"--pipeline", "32", "--tries", "10"},
     false,
     {},
     PART},
    {"Reordering", {.reorder_rate = 0.001, .reorder_us = 500, .seed = 42}},
    {"Bottleneck", {.bottleneck = 48, .bottleneck_us = 10}, {"--pipeline", "64"}, false, {}, PART},
    // The last word's read-back answered late: nothing after it shows the loss, but the reply
    // to a probe sent after it does.
    {"TailLoss", {}, PIPELINE, false, REPORT_REQUESTS + 3 * (PART / 4), PART},
};

class PipelinedLossTest : public ZarvikTest<std::tuple<Build, LossCase>> {};

size_t count_lines_with(const std::string& text, const std::string& part) {
    const std::vector<std::string> lines = lines_of(text);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(part) != line.npos; });
}

TEST_P(PipelinedLossTest, DumpIsExactAndLossesAreFoundEarly) {
    const LossCase& the_case = std::get<LossCase>(GetParam());
    const std::filesystem::path dump_path = scratch / "dump.bin";
    const std::vector<uint8_t> flash = random_bytes(FLASH_SIZE, 134);
    device.device.write_flash(0, flash);
    device.server->set_network(the_case.network);
    if (the_case.delayed_request) {
        device.device.update_faults([&](devsim::Faults& faults) {
            faults.delay_request = the_case.delayed_request;
            faults.delay_ms = 300;
        });
    }
    const bool whole = the_case.bytes == FLASH_SIZE;
    const std::filesystem::path part_path = scratch / "part.bin";
    std::vector<std::string> dump = the_case.options;
    if (whole) {
        dump.insert(dump.end(), {"-r", dump_path.string()});
    } else {
        write_file(part_path, std::vector<uint8_t>(flash.begin(), flash.begin() + the_case.bytes));
        dump.insert(dump.end(), {"--verify", part_path.string()});
    }

    ToolRun dumped = run(at_device(dump), WHOLE_FLASH_LIMIT);

    EXPECT_EQ(dumped.status, 0);
    EXPECT_EQ(without_loss_lines(dumped.out),
              device.greeting_and_report() + (whole ? DUMP_OUT : ""));
    const size_t verify_lines = whole ? 0 : 1;
    EXPECT_EQ(count_retry_lines(dumped.err) + verify_lines, lines_of(dumped.err).size())
        << dumped.err;
    if (whole) {
        const std::vector<uint8_t> dumped_bytes = read_file(dump_path);
        EXPECT_TRUE(dumped_bytes == flash)
            << dumped_bytes.size() << " bytes dumped, differing from byte "
            << first_difference(dumped_bytes, flash);
    } else {
        EXPECT_EQ(
            count_lines_with(dumped.err, "verify: the flash matches " + part_path.string() + " (" +
                                             std::to_string(the_case.bytes) + " bytes)"),
            1u)
            << dumped.err;
    }
    const size_t by_order = count_lines_with(dumped.err, "lost (order)");
    const size_t by_timer = count_lines_with(dumped.err, "lost (timer)");
    // A crowded machine may hold a reply back past the timer now and then: that costs a try
    // (lost (timer)), never a second's wait, which would say "failed". Losses in a row at
    // random may back the timer off to its second on a crowded machine: there the exact bytes
    // are the subject.
    if (the_case.network.loss_rate == 0) {
        EXPECT_EQ(count_lines_with(dumped.err, "failed"), 0u) << dumped.err;
    }
    if (the_case.order_only) {
        EXPECT_GE(by_order, 1u) << dumped.err;
    }
    if (the_case.delayed_request) {
        EXPECT_GE(by_order, 1u) << dumped.err;
    }
    if (the_case.network.bottleneck > 0 || the_case.network.loss_rate > 0) {
        EXPECT_GE(by_order, 1u) << dumped.err;
    }
    record_figure("seconds", dumped.elapsed.count());
    record_figure("lost_by_order", by_order);
    record_figure("lost_by_timer", by_timer);
}

INSTANTIATE_TEST_SUITE_P(Slow, PipelinedLossTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(LOSS_CASES)),
                         case_and_build_name<LossCase>);

// --- A device without echo ---------------------------------------------------------------

// Replies that do not say which request they answer cannot be matched in a window: the run
// says so once and goes on one request at a time. Seen from the device: while one reply is
// held back, no further request arrives.
constexpr uint64_t HELD_REQUEST = REPORT_REQUESTS + 3 * 1000 + 3;  // a read-back of the verify

struct NoEchoCase {
    const char* name;
    size_t image_size;
    bool programs;
};
void PrintTo(const NoEchoCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

class NoEchoTest : public ZarvikTest<std::tuple<Build, NoEchoCase>> {};

TEST_P(NoEchoTest, OneRequestAtATimeAndExact) {
    const NoEchoCase& the_case = std::get<NoEchoCase>(GetParam());
    const std::filesystem::path image_path = scratch / "image.bin";
    const std::vector<uint8_t> image = random_bytes(the_case.image_size, 141);
    write_file(image_path, image);
    // What a program must replace, or what a verify alone must find.
    device.device.write_flash(0, the_case.programs ? random_bytes(FLASH_SIZE, 142) : image);
    devsim::Faults faults{.no_echo = true};
    if (!the_case.programs) {
        faults.delay_ms = 300;
        faults.delay_request = HELD_REQUEST;
    }
    device.device.set_faults(faults);
    std::vector<std::string> options = PIPELINE;
    if (the_case.programs) options.insert(options.end(), {"-w", image_path.string()});
    options.insert(options.end(), {"--verify", image_path.string()});
    std::optional<uint64_t> requests_while_held;

    ToolRun result = run_watched(at_device(options), 120s, [&](std::stop_token stop, pid_t) {
        if (the_case.programs) return;
        if (!wait_until(stop, [&] { return device.device.counters().requests >= HELD_REQUEST; })) {
            return;
        }
        std::this_thread::sleep_for(200ms);
        requests_while_held = device.device.counters().requests;
    });

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, NO_ECHO_NOTE + verify_matches_line(image_path, image.size()));
    std::string out = device.greeting_and_report();
    if (the_case.programs) {
        out += "File open successed!\n" + page_lines(image.size(), image_path.string()) +
               "file read over!!\nwrite flash successed.\n";
    }
    EXPECT_EQ(result.out, out);
    if (!the_case.programs) {
        ASSERT_TRUE(requests_while_held.has_value());
        EXPECT_EQ(*requests_while_held, HELD_REQUEST) << "requests went on while a reply was held";
    }
    EXPECT_TRUE(device.device.refusals().empty());
}

const NoEchoCase NO_ECHO_FAST[] = {{"Verify", 256 * 1024, false}};
const NoEchoCase NO_ECHO_SLOW[] = {{"ProgramAndVerify", 3 * 1024 + 100, true}};

INSTANTIATE_TEST_SUITE_P(Fast, NoEchoTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(NO_ECHO_FAST)),
                         case_and_build_name<NoEchoCase>);
INSTANTIATE_TEST_SUITE_P(Slow, NoEchoTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(NO_ECHO_SLOW)),
                         case_and_build_name<NoEchoCase>);

}  // namespace
