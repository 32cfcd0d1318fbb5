// The tool's library against an in-process virtual device on loopback.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devsim/device.h"
#include "devsim/server.h"
#include "support/test_seams.h"

// What a piece of the tool printed, and how the run ended (-1: it returned normally).
struct Outcome {
    std::string output;
    int status = -1;
};

// Runs `action` with standard output captured; a RunEnded thrown by it becomes the status.
Outcome capture_run(const std::function<void()>& action);

// The request log with the entries that the test cares about: reads and writes.
std::vector<devsim::LogEntry> register_requests(const devsim::Device& device);

class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the link to the device and greets it; the log and the pauses start empty after.
    void connect();
    // Runs the whole tool in-process with these arguments (argv[0] is added).
    Outcome run_tool(std::vector<std::string> arguments);
    std::string port_text() const { return std::to_string(server->port()); }

    devsim::Device device;
    std::unique_ptr<devsim::Server> server;
};
