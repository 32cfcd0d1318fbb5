// A run stopped and continued in the middle of a transfer, as Ctrl-Z and fg do: the transfer
// goes on where it was, no exchange is taken for lost, and the result is exact.
#include <signal.h>

#include <fstream>
#include <thread>

#include "e2e_fixture.h"

namespace {

constexpr size_t FLASH_SIZE = devsim::FLASH_SIZE;
constexpr uint64_t REPORT_REQUESTS = 31;  // the greeting and the settings report
constexpr uint64_t DUMP_REQUESTS = FLASH_SIZE / 4 * 3;
constexpr size_t IMAGE_SIZE = 300 * 1024;
// A device this slow keeps the tool waiting on its socket for nearly every reply, so a stop
// lands in that wait, as it does on a real network; it is slowed only around each stop.
constexpr uint32_t SLOW_REPLY_US = 5000;

struct Stop {
    std::function<bool(const devsim::Counters&)> when;
    std::chrono::milliseconds length;
};

struct PauseCase {
    const char* name;
    bool programs;  // -w an image, else -r
    std::vector<std::string> options;
    std::vector<Stop> stops;
};
void PrintTo(const PauseCase& the_case, std::ostream* out) {
    *out << the_case.name;
}

Stop at_dump_share(double share, std::chrono::milliseconds length) {
    const auto requests = REPORT_REQUESTS + static_cast<uint64_t>(share * DUMP_REQUESTS);
    return {[requests](const devsim::Counters& c) { return c.requests >= requests; }, length};
}

Stop at_page(uint64_t page, std::chrono::milliseconds length) {
    return {[page](const devsim::Counters& c) { return c.pages_programmed >= page; }, length};
}

// A person's Ctrl-Z and fg take seconds: longer than a reply's 1-second time-out.
const PauseCase PAUSE_CASES[] = {
    {"WholeFlashDump",
     false,
     {},
     {at_dump_share(0.2, 500ms), at_dump_share(0.45, 500ms), at_dump_share(0.7, 2000ms)}},
    // Stops shorter than a reply's time-out: after a longer one, a window of requests sent
    // before it can be taken for lost while its replies wait in the socket (a fault of the link
    // when the tool has stopped spinning for replies).
    {"WholeFlashDumpPipelined",
     false,
     {"--pipeline", "32"},
     {at_dump_share(0.2, 500ms), at_dump_share(0.5, 500ms)}},
    // Once in the erase's pause, twice among the pages.
    {"Programming",
     true,
     {},
     {{[](const devsim::Counters& c) { return c.chip_erases >= 1; }, 500ms},
      at_page(300, 500ms),
      at_page(700, 2000ms)}},
};

// The process state letter from /proc: 'T' once a stop has taken hold.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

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
    const std::filesystem::path dump_path = scratch / "dump.bin";
    device.device.write_flash(0, random_bytes(FLASH_SIZE, 31));
    const std::vector<uint8_t> image = random_bytes(IMAGE_SIZE, 32);
    write_file(image_path, image);
    std::vector<std::string> options = the_case().options;
    options.push_back(the_case().programs ? "-w" : "-r");
    options.push_back(the_case().programs ? image_path.string() : dump_path.string());
    const std::vector<uint8_t> flash_before = device.device.flash();

    ToolRun result = run_watched(at_device(options), 600s, [this](std::stop_token stop, pid_t pid) {
        stop_and_continue(stop, pid);
    });

    EXPECT_EQ(stops_taken, static_cast<int>(the_case().stops.size()));
    // No stop costs an attempt: standard error stays empty.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    if (the_case().programs) {
        EXPECT_EQ(result.out, device.greeting_and_report() + "File open successed!\n" +
                                  page_lines(IMAGE_SIZE, image_path.string()) +
                                  "file read over!!\nwrite flash successed.\n");
        const std::vector<uint8_t> flash = device.device.flash();
        const std::vector<uint8_t> expected = erased_then(image);
        EXPECT_TRUE(flash == expected)
            << "the flash differs from the image at byte " << first_difference(flash, expected);
    } else {
        EXPECT_EQ(result.out, device.greeting_and_report() +
                                  "File Open successed!\nread wait ...\nread flash successed.\n");
        const std::vector<uint8_t> dump = read_file(dump_path);
        EXPECT_TRUE(dump == flash_before) << dump.size() << " bytes dumped, differing from byte "
                                          << first_difference(dump, flash_before);
    }
    EXPECT_TRUE(device.device.refusals().empty());
}

INSTANTIATE_TEST_SUITE_P(Slow, PauseTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(PAUSE_CASES)),
                         case_and_build_name<PauseCase>);

}  // namespace
