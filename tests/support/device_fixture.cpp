/*
 * Runs pieces of the tool in-process and captures what they print. SetUp builds a fresh server
 * around the fixture's device and resets the seams' settings. connect and run_tool both go through
 * capture_run. TearDown closes the link before it drops the server.
 */
#include "support/device_fixture.h"

#include <cstdio>

#include "cli/run.h"
#include "flash/firmware.h"
#include "link/link.h"

Outcome capture_run(const std::function<void()>& action) {
    Outcome outcome;
    // Flushing before the capture starts keeps earlier buffered output out of this outcome.
    fflush(stdout);
    testing::internal::CaptureStdout();
    try {
        action();
    } catch (const RunEnded& ended) {
        outcome.status = ended.status;
    }
    fflush(stdout);
    outcome.output = testing::internal::GetCapturedStdout();
    return outcome;
}

std::vector<devsim::LogEntry> register_requests(const devsim::Device& device) {
    std::vector<devsim::LogEntry> requests;
    for (const devsim::LogEntry& entry : device.request_log()) {
        if (entry.kind == devsim::RequestKind::read || entry.kind == devsim::RequestKind::write) {
            requests.push_back(entry);
        }
    }
    return requests;
}

void DeviceTest::SetUp() {
    // The server works with device, which is declared before it and so outlives it.
    server = std::make_unique<devsim::Server>(device);
    device.set_request_log(true);
    clear_recorded_pauses();
    set_reply_timeout_nanoseconds(DEVICE_REPLY_TIMEOUT_NANOSECONDS);
    set_flash_tries(DEFAULT_FLASH_TRIES);
    set_flash_pipeline(0);
    set_link_trace(false);
}

void DeviceTest::TearDown() {
    close_link();
    server.reset();
}

void DeviceTest::connect() {
    Outcome greeting = capture_run([&] {
        // A failed ASSERT here leaves only the lambda.
        ASSERT_EQ(open_link("127.0.0.1", server->port()), 0);
        ASSERT_EQ(greet_device(), 0);
    });
    ASSERT_EQ(greeting.output, "connect success!\n");
    // The greeting's requests and pauses are cleared so that a test sees only its own.
    device.clear_request_log();
    clear_recorded_pauses();
}

Outcome DeviceTest::run_tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "zarvik");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    Outcome outcome = capture_run([&] {
        int status = run_zarvik(static_cast<int>(argv.size() - 1), argv.data());
        // Throwing turns the normal return into the same path end_run takes, so outcome.status
        // always carries run_zarvik's result.
        throw RunEnded{status};
    });
    close_link();
    return outcome;
}
