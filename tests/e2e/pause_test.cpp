// A run stopped and continued in the middle of a transfer, as Ctrl-Z and fg do: the transfer
// goes on where it was, no exchange is taken for lost, and the result is exact.
#include <signal.h>

#include <fstream>
#include <thread>

#include "e2e_fixture.h"

namespace {

constexpr size_t PAUSED_IMAGE_SIZE = 300 * 1024;
constexpr size_t PAUSED_VERIFY_SIZE = 1024 * 1024;
constexpr uint64_t VERIFY_REQUESTS = PAUSED_VERIFY_SIZE / 4 * 3;
// A device this slow keeps the tool waiting on its socket for nearly every reply, so a stop
// lands in that wait, as it does on a real network; it is slowed only around each stop.
constexpr uint32_t SLOW_REPLY_US = 5000;

struct Stop {
    std::function<bool(const devsim::Counters&)> when;
    std::chrono::milliseconds length;
};

enum class Action { dump, verify, program };

struct PauseCase {
    const char* name;
    Action action;  // a whole-flash dump, a verify of 1 MiB, a program of 300 KiB
    std::vector<std::string> options;
    std::vector<Stop> stops;
};
void PrintTo(const PauseCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

// When the device has seen this share of a transfer's requests.
Stop at_share(double share, uint64_t transfer_requests, std::chrono::milliseconds length) {
    const auto requests = REPORT_REQUESTS + static_cast<uint64_t>(share * transfer_requests);
    return {[requests](const devsim::Counters& c) { return c.requests >= requests; }, length};
}

Stop at_page(uint64_t page, std::chrono::milliseconds length) {
    return {[page](const devsim::Counters& c) { return c.pages_programmed >= page; }, length};
}

// A person's Ctrl-Z and fg take seconds: longer than a reply's 1-second time-out.
const PauseCase PAUSE_CASES[] = {
    // A whole window's replies wait in the socket while the tool is stopped. The dump's file
    // is the subject here; reading one request at a time is the verify's below.
    {"PipelinedWholeFlashDump",
     Action::dump,
     {"--pipeline", "32"},
     {at_share(0.2, DUMP_REQUESTS, 500ms), at_share(0.45, DUMP_REQUESTS, 500ms),
      at_share(0.7, DUMP_REQUESTS, 2000ms)}},
    {"Verify",
     Action::verify,
     {},
     {at_share(0.2, VERIFY_REQUESTS, 500ms), at_share(0.6, VERIFY_REQUESTS, 2000ms)}},
    // Once in the erase's pause, twice among the pages.
    {"Programming",
     Action::program,
     {},
     {{[](const devsim::Counters& c) { return c.chip_erases >= 1; }, 500ms},
      at_page(300, 500ms),
      at_page(700, 2000ms)}},
};

class PauseTest : public ZarvikTest<std::tuple<Build, PauseCase>> {
  protected:
    const PauseCase& the_case() const { return std::get<PauseCase>(GetParam()); }

    // Stops the tool at each of the case's points and continues it after the stop's length;
    // counts the stops that took hold.
    void stop_and_continue(std::stop_token stop, pid_t pid) {
        for (const Stop& planned : the_case().stops) {
            if (!wait_until(stop, [&] { return planned.when(device.device.counters()); })) return;
            device.server->set_network({.latency_us = SLOW_REPLY_US});
            std::this_thread::sleep_for(200ms);
            kill(pid, SIGSTOP);
            if (wait_until(
                    stop, [&] { return process_state(pid) == 'T'; }, 5s))
                ++stops_taken;
            std::this_thread::sleep_for(planned.length);
            // Back to full speed while nothing is on its way: replies held back for the slow
            // network would otherwise arrive after later ones.
            device.server->set_network({});
            kill(pid, SIGCONT);
        }
    }

    int stops_taken = 0;
};

TEST_P(PauseTest, TransferGoesOnAfterEachStop) {
    const std::filesystem::path image_path = scratch / "image.bin";
    const std::filesystem::path verified_path = scratch / "verified.bin";
    const std::filesystem::path dump_path = scratch / "dump.bin";
    const std::vector<uint8_t> flash = random_bytes(FLASH_SIZE, 31);
    device.device.write_flash(0, flash);
    const std::vector<uint8_t> image = random_bytes(PAUSED_IMAGE_SIZE, 32);
    write_file(image_path, image);
    write_file(verified_path,
               std::vector<uint8_t>(flash.begin(), flash.begin() + PAUSED_VERIFY_SIZE));
    std::vector<std::string> options = the_case().options;
    switch (the_case().action) {
        case Action::dump:
            options.insert(options.end(), {"-r", dump_path.string()});
            break;
        case Action::verify:
            options.insert(options.end(), {"--verify", verified_path.string()});
            break;
        case Action::program:
            options.insert(options.end(), {"-w", image_path.string()});
            break;
    }

    ToolRun result = run_watched(at_device(options), 600s, [this](std::stop_token stop, pid_t pid) {
        stop_and_continue(stop, pid);
    });

    EXPECT_EQ(stops_taken, static_cast<int>(the_case().stops.size()));
    EXPECT_EQ(result.status, 0);
    // No stop costs an attempt: no retry line on standard error.
    const std::string report = device.greeting_and_report();
    if (the_case().action == Action::dump) {
        EXPECT_EQ(result.out,
                  report + "File Open successed!\nread wait ...\nread flash successed.\n");
        EXPECT_EQ(result.err, "");
        const std::vector<uint8_t> dump = read_file(dump_path);
        EXPECT_TRUE(dump == flash) << dump.size() << " bytes dumped, differing from byte "
                                   << first_difference(dump, flash);
    } else if (the_case().action == Action::verify) {
        EXPECT_EQ(result.out, report);
        EXPECT_EQ(result.err, verify_matches_line(verified_path, PAUSED_VERIFY_SIZE));
    } else {
        EXPECT_EQ(result.out, report + "File open successed!\n" +
                                  page_lines(PAUSED_IMAGE_SIZE, image_path.string()) +
                                  "file read over!!\nwrite flash successed.\n");
        EXPECT_EQ(result.err, "");
        const std::vector<uint8_t> programmed = device.device.flash();
        const std::vector<uint8_t> expected = erased_then(image);
        EXPECT_TRUE(programmed == expected) << "the flash differs from the image at byte "
                                            << first_difference(programmed, expected);
    }
    EXPECT_TRUE(device.device.refusals().empty()) << refusal_kinds(device.device.refusals());
}

INSTANTIATE_TEST_SUITE_P(Slow, PauseTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(PAUSE_CASES)),
                         case_and_build_name<PauseCase>);

}  // namespace
