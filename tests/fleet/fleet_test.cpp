// A site's fleet updated at once: sixteen virtual devices programmed and verified through GNU
// parallel, one run of the tool per device, as the README's recipe does it. Runs share nothing,
// so each device must end up exactly as if it had been programmed alone, and the joblog must
// name the two faulty devices and no other.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "e2e_fixture.h"

namespace {

constexpr unsigned DEVICES = 16;
constexpr size_t IMAGE_SIZE = 256 * 1024;
constexpr size_t PAGE_SIZE = devsim::FLASH_PAGE_SIZE;
constexpr size_t IMAGE_PAGES = IMAGE_SIZE / PAGE_SIZE;
// Devices by their line in the devices file, which is also their job number in the joblog.
constexpr unsigned GOES_SILENT = 5;
constexpr unsigned REFUSES_ERASE = 12;
// Some forty requests a page: the device falls silent about halfway through the image.
constexpr uint64_t SILENT_AFTER_REQUESTS = 20000;
// Hang guards for a machine shared with other builds.
constexpr auto JOB_LIMIT = 300s;
constexpr auto FLEET_LIMIT = 400s;

struct Job {
    int exit_value = -1;
    int signal = -1;
};

// parallel's joblog: a header, then one tab-separated line per finished job (Seq, Host,
// Starttime, JobRuntime, Send, Receive, Exitval, Signal, Command), keyed here by Seq.
std::map<unsigned, Job> read_joblog(const std::filesystem::path& path) {
    std::map<unsigned, Job> jobs;
    std::ifstream joblog(path);
    std::string line;
    std::getline(joblog, line);
    while (std::getline(joblog, line)) {
        std::istringstream fields(line);
        unsigned seq;
        std::string host, start, runtime, sent, received;
        Job job;
        fields >> seq >> host >> start >> runtime >> sent >> received >> job.exit_value >>
            job.signal;
        jobs[seq] = job;
    }
    return jobs;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// How many pages from the start of the flash hold the image's pages.
size_t leading_image_pages(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& image) {
    size_t pages = 0;
    while (pages < IMAGE_PAGES &&
           std::equal(image.begin() + pages * PAGE_SIZE, image.begin() + (pages + 1) * PAGE_SIZE,
                      flash.begin() + pages * PAGE_SIZE)) {
        ++pages;
    }
    return pages;
}

bool all_erased(std::vector<uint8_t>::const_iterator from,
                std::vector<uint8_t>::const_iterator to) {
    return std::all_of(from, to, [](uint8_t byte) { return byte == 0xFF; });
}

// One device of the fleet, served in this process: its flash is inspected directly.
struct FleetDevice {
    FleetDevice() {
        devsim::ServerOptions options;
        // A spinning serving thread holds a core: sixteen would starve the tools they serve.
        options.spin_us = 0;
        server = std::make_unique<devsim::Server>(device, options);
    }

    devsim::Device device;
    std::unique_ptr<devsim::Server> server;
};

class FleetTest : public ::testing::TestWithParam<Build> {
  protected:
    void SetUp() override {
        ASSERT_NE(std::string(GetParam().path), "")
            << "zarvik32 was not built: apt-get install g++-multilib";
        ASSERT_TRUE(std::filesystem::exists(GNU_PARALLEL)) << "apt-get install parallel";
        scratch = std::filesystem::temp_directory_path() /
                  ("zarvik-fleet-" + std::to_string(getpid()) + "-" + GetParam().name);
        std::filesystem::create_directories(scratch);
        std::ofstream devices_file(scratch / "devices.txt");
        for (unsigned k = 1; k <= DEVICES; ++k) {
            fleet.push_back(std::make_unique<FleetDevice>());
            // A flash of zeros: only an erase can make it hold the image.
            fleet.back()->device.fill_flash(0x00);
            devices_file << "127.0.0.1 " << fleet.back()->server->port() << "\n";
        }
    }
    void TearDown() override { std::filesystem::remove_all(scratch); }

    devsim::Device& device(unsigned k) { return fleet[k - 1]->device; }
    // Where parallel put what a device's run printed: standard output, and beside it in .err,
    // standard error.
    std::string log_of(unsigned k) {
        return (scratch / "logs").string() + "/127.0.0.1_" +
               std::to_string(fleet[k - 1]->server->port());
    }
    std::string output_of(unsigned k) { return read_text(log_of(k)); }
    std::string errors_of(unsigned k) { return read_text(log_of(k) + ".err"); }

    // The README's recipe: every device in the devices file, one job each, all at once. With
    // requests in flight a run costs about half the CPU of one request at a time, and sixteen
    // runs on two cores are bound by CPU once their erase waits are over. Each run's pause
    // after the erase command takes a second instead of 13 (the fleet, not the pause, is the
    // subject): its environment is set in the job's command, so that it is the tool's alone,
    // not parallel's.
    ToolRun program_fleet(const std::filesystem::path& image) {
        const Program tool = tool_program(GetParam(), ToolTime::short_pauses);
        std::string run_one;
        for (const std::string& setting : tool.environment) run_one += setting + " ";
        run_one += tool.path + " -i {1} -p {2} -w " + image.string() + " --verify " +
                   image.string() + " --pipeline 16";
        return run_binary(
            GNU_PARALLEL,
            {"--will-cite", "--jobs", std::to_string(DEVICES), "--colsep", " ", "--timeout",
             std::to_string(JOB_LIMIT.count()), "--joblog", (scratch / "joblog").string(),
             "--results", (scratch / "logs").string() + "/{1}_{2}", run_one,
             "::::", (scratch / "devices.txt").string()},
            FLEET_LIMIT);
    }

    std::vector<std::unique_ptr<FleetDevice>> fleet;
    std::filesystem::path scratch;
};

TEST_P(FleetTest, ProgrammedAtOnceEachDeviceAsIfAlone) {
    const std::vector<uint8_t> image = random_bytes(IMAGE_SIZE, 2024);
    const std::filesystem::path image_path = scratch / "image.bin";
    write_file(image_path, image);
    device(GOES_SILENT).update_faults([](devsim::Faults& faults) {
        faults.silent_after = SILENT_AFTER_REQUESTS;
    });
    device(REFUSES_ERASE).update_faults([](devsim::Faults& faults) {
        faults.nak_register = devsim::SPI_CTRL_REG;
    });

    ToolRun parallel = program_fleet(image_path);

    ASSERT_FALSE(parallel.timed_out) << "GNU parallel killed after " << FLEET_LIMIT.count() << " s";
    EXPECT_EQ(parallel.status, 2) << "parallel's status counts the failed jobs\n" << parallel.err;
    const std::map<unsigned, Job> jobs = read_joblog(scratch / "joblog");
    ASSERT_EQ(jobs.size(), DEVICES) << read_text(scratch / "joblog");

    std::vector<uint8_t> programmed(devsim::FLASH_SIZE, 0xFF);
    std::copy(image.begin(), image.end(), programmed.begin());
    for (unsigned k = 1; k <= DEVICES; ++k) {
        SCOPED_TRACE("device " + std::to_string(k));
        const bool faulty = k == GOES_SILENT || k == REFUSES_ERASE;
        EXPECT_EQ(jobs.at(k).exit_value, faulty ? 1 : 0);
        EXPECT_EQ(jobs.at(k).signal, 0);
        if (faulty) continue;
        EXPECT_TRUE(device(k).flash() == programmed) << "the flash is not the image then erased";
        EXPECT_TRUE(output_of(k).ends_with("file read over!!\nwrite flash successed.\n"));
        EXPECT_TRUE(errors_of(k).ends_with("verify: the flash matches " + image_path.string() +
                                           " (262144 bytes)\n"))
            << errors_of(k);
        EXPECT_TRUE(device(k).refusals().empty());
    }

    // Erased, then the pages it programmed before it fell silent, and nothing after them.
    const std::vector<uint8_t> silent_flash = device(GOES_SILENT).flash();
    const size_t pages_in = leading_image_pages(silent_flash, image);
    EXPECT_GT(pages_in, 0u);
    EXPECT_LT(pages_in, IMAGE_PAGES);
    EXPECT_TRUE(all_erased(silent_flash.begin() + pages_in * PAGE_SIZE, silent_flash.end()))
        << "the silent device holds more than its first " << pages_in << " pages";
    EXPECT_TRUE(output_of(GOES_SILENT).ends_with("write flash failed!\n"));

    // The erase never started: the flash holds what it held before.
    EXPECT_TRUE(device(REFUSES_ERASE).flash() == std::vector<uint8_t>(devsim::FLASH_SIZE, 0x00));
    EXPECT_EQ(device(REFUSES_ERASE).counters().chip_erases, 0u);
    EXPECT_NE(output_of(REFUSES_ERASE).find("\nerase failed ("), std::string::npos)
        << output_of(REFUSES_ERASE);
}

INSTANTIATE_TEST_SUITE_P(Builds, FleetTest, ::testing::ValuesIn(all_builds()), build_name);

}  // namespace
