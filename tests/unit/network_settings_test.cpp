// The network settings report and the setting changes: what a run prints, what the device's
// EEPROM holds afterwards, which tasks and resets reached the device.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "link/link.h"
#include "settings/network_settings.h"
#include "support/device_fixture.h"
#include "support/request_text.h"

namespace {

using devsim::Eeprom;

// Rebuilds the expected report text from raw EEPROM bytes. Ports are read big-endian, so bytes
// 0xff,0xfe at offsets 28 and 29 give 255*256+254 = 65534. The multicast IP line appears only when
// byte 16 is exactly 1. Any other flag value takes the disable branch. The second snprintf appends
// at offset n, so the multicast lines follow the fixed part with no gap.
std::string report_of(const Eeprom& e) {
    char text[512];
    int n = std::snprintf(text, sizeof text,
                          "IP:%d.%d.%d.%d\nPort:%u\nMAC addr:%.2x:%.2x:%.2x:%.2x:%.2x:%.2x\n"
                          "Tsport: %u\n",
                          e[8], e[9], e[10], e[11], e[12] * 256u + e[13], e[0], e[1], e[2], e[3],
                          e[4], e[5], e[28] * 256u + e[29]);
    // Only the value 1 counts as on. That is why the test for flags 0x00, 0x02 and 0xff expects
    // the disable line for all three.
    if (e[16] == 1) {
        std::snprintf(text + n, sizeof text - n,
                      "check Multcast status is  enable!\nMulticast ip: %d.%d.%d.%d\n", e[24],
                      e[25], e[26], e[27]);
    } else {
        std::snprintf(text + n, sizeof text - n, "check Multicast status is disable!\n");
    }
    return text;
}

// Copies the bytes one after another starting at offset, so put(e, 24, {239, 0, 0, 1}) fills
// offsets 24 to 27.
void put(Eeprom& e, uint16_t offset, std::vector<uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) e[offset + i] = bytes[i];
}

// A port on 127.0.0.2 that nothing listens at.
uint16_t free_port_on_127_0_0_2() {
    // The address is zero-initialised, so sin_port is 0 and bind lets the kernel choose a port.
    // getsockname then reads that choice back. Closing the socket frees the port again, so it is
    // unused when returned, though nothing holds it for the caller.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.2");
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// Keeps only the posted commands that begin with "00". rfind with start position 0 acts as a
// starts-with test. The report's read tasks all begin with "80", so an empty result means the run
// posted no write task.
std::vector<std::string> write_tasks(const devsim::Device& device) {
    std::vector<std::string> writes;
    for (const std::string& command : posted_tasks(device)) {
        if (command.rfind("00", 0) == 0) writes.push_back(command);
    }
    return writes;
}

// Each test gets a freshly set-up device. The fixture snapshots that device's EEPROM before any
// test body changes it.
struct NetworkSettingsTest : DeviceTest {
    void SetUp() override {
        DeviceTest::SetUp();
        // Taken right after the base SetUp, so base() can always rebuild the untouched contents
        // even after a case has overwritten the device's EEPROM.
        fresh = device.eeprom();
    }
    // The device's own EEPROM with multicast switched on, so both multicast changes show.
    Eeprom base() {
        // Starts from the snapshot rather than the live EEPROM, so whatever an earlier case wrote
        // is discarded.
        Eeprom e = fresh;
        put(e, 16, {1});
        put(e, 24, {239, 0, 0, 1});
        return e;
    }
    // The leading -i and -p point the tool at the simulated device. Extra options are appended
    // after them, so a case's own flags always follow the connection arguments.
    std::vector<std::string> server_arguments(std::vector<std::string> more = {}) {
        std::vector<std::string> arguments = {"-i", "127.0.0.1", "-p", port_text()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }
    Eeprom fresh;
    // Reads the device's EEPROM at the moment of the call. Callers that change settings must build
    // it before run_tool, because afterwards the EEPROM holds the new values.
    std::string connected_report() { return "connect success!\n" + report_of(device.eeprom()); }
};

// --- the report -----------------------------------------------------------------------------

TEST_F(NetworkSettingsTest, TheReportOfAFreshDeviceByteForByte) {
    // With no change options the tool only connects and prints the report.
    Outcome outcome = run_tool(server_arguments());
    EXPECT_EQ(outcome.output, "connect success!\n"
                              "IP:127.0.0.1\n"
                              "Port:" + port_text() + "\n"
                              "MAC addr:02:5a:52:56:49:4b\n"
                              "Tsport: 1234\n"
                              "check Multicast status is disable!\n");
    EXPECT_EQ(outcome.status, 0);
    // IP, port, MAC, TS port, multicast flag: one read task each, in that order.
    EXPECT_EQ(posted_tasks(device), (std::vector<std::string>{
                                        "80 09 04 00 00 00 00 08", "80 09 02 00 00 00 00 0c",
                                        "80 09 06 00 00 00 00 00", "80 09 02 00 00 00 00 1c",
                                        "80 09 01 00 00 00 00 10"}));
    // A report alone only reads, so the device is never reset and refuses nothing.
    EXPECT_EQ(device.counters().host_resets, 0u);
    EXPECT_TRUE(device.refusals().empty());
}

TEST_F(NetworkSettingsTest, TheReportWithMulticastOn) {
    // Starts from the device's current EEPROM and overwrites only the MAC, the multicast flag, the
    // multicast IP and the TS port.
    Eeprom e = device.eeprom();
    put(e, 0, {0xde, 0xad, 0xbe, 0xef, 0x00, 0x0a});
    put(e, 16, {1});
    put(e, 24, {239, 1, 2, 3});
    put(e, 28, {0xff, 0xfe});
    device.set_eeprom(e);
    Outcome outcome = run_tool(server_arguments());
    EXPECT_EQ(outcome.output, "connect success!\n"
                              "IP:127.0.0.1\n"
                              "Port:" + port_text() + "\n"
                              "MAC addr:de:ad:be:ef:00:0a\n"
                              "Tsport: 65534\n"
                              "check Multcast status is  enable!\n"
                              "Multicast ip: 239.1.2.3\n");
    // With the flag at 1 a sixth read task follows the five of a plain report. It fetches the
    // multicast address and is posted last.
    EXPECT_EQ(posted_tasks(device).back(), "80 09 04 00 00 00 00 18");
}

TEST_F(NetworkSettingsTest, OnlyAFlagOfOneMeansMulticastOn) {
    // Zero, a different non-zero value and the largest byte all fall outside the single value that
    // means on.
    for (uint8_t flag : {0x00, 0x02, 0xff}) {
        Eeprom e = device.eeprom();
        put(e, 16, {flag});
        device.set_eeprom(e);
        Outcome outcome = run_tool(server_arguments());
        // connected_report goes through report_of, whose branch is on e[16] == 1. A match here
        // shows the tool uses the same rule.
        EXPECT_EQ(outcome.output, connected_report()) << int(flag);
        EXPECT_NE(outcome.output.find("is disable!"), std::string::npos);
    }
}

TEST_F(NetworkSettingsTest, FailedReadsPrintTheirMessageAndZeros) {
    // Connects first so the report can be called directly in-process, without a whole run of the
    // tool.
    connect();
    Eeprom e = base();
    device.set_eeprom(e);
    // Six exchanges per read task: IP, port and MAC pass; from the TS port's data read on,
    // every request is refused.
    uint64_t handled = device.counters().requests;
    // The IP, port and MAC tasks account for 18 exchanges. The next 4 belong to the TS port task
    // and still pass. For example, if handled is 100, refusals begin after request 122, at that
    // task's data read.
    device.update_faults([&](devsim::Faults& f) { f.nak_after = handled + 18 + 4; });
    // capture_run collects what the call prints and the status the test then checks.
    Outcome outcome = capture_run([] { report_network_settings(); });
    char head[128];
    std::snprintf(head, sizeof head, "IP:127.0.0.1\nPort:%u\nMAC addr:%.2x:%.2x:%.2x:%.2x:%.2x:%.2x\n",
                  e[12] * 256u + e[13], e[0], e[1], e[2], e[3], e[4], e[5]);
    // The IP, port and MAC lines come from the stored EEPROM. The TS port and multicast fall back
    // to zero and the disable branch.
    EXPECT_EQ(outcome.output, std::string(head) +
                                  "read TsPort failed!\n"
                                  "Tsport: 0\n"
                                  "read muticast status failed!\n"
                                  "check Multicast status is disable!\n");
    EXPECT_EQ(outcome.status, -1) << "the report goes on and returns";
}

TEST_F(NetworkSettingsTest, EveryReadFailingPrintsEveryMessage) {
    connect();
    // Refusing this single register makes every one of the report's reads fail, as the expected
    // output shows.
    device.update_faults([](devsim::Faults& f) { f.nak_register = 0x4008; });
    Outcome outcome = capture_run([] { report_network_settings(); });
    // Each failure prints its own message, then the field line with zeros. The report always
    // continues to the end.
    EXPECT_EQ(outcome.output, "read ip failed, not connected\n"
                              "IP:0.0.0.0\n"
                              "read port failed, not connected\n"
                              "Port:0\n"
                              "read mac address failed\n"
                              "MAC addr:00:00:00:00:00:00\n"
                              "read TsPort failed!\n"
                              "Tsport: 0\n"
                              "read muticast status failed!\n"
                              "check Multicast status is disable!\n");
}

// --- the changes ----------------------------------------------------------------------------

struct ChangeCase {
    // Used as the SCOPED_TRACE label so a failing case can be identified.
    const char* name;
    std::vector<std::string> options;
    std::string lines;  // printed after the report
    // Pairs of EEPROM offset and bytes, laid over base() to give the EEPROM expected after the
    // run.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> stored;
    // How many host resets the run should cause. It is one per change kind made: MAC, TS port,
    // multicast on or off.
    uint64_t resets;
};

TEST_F(NetworkSettingsTest, EachChangeStoresWhatWasTyped) {
    // The numbers follow the parsing seen in the outputs. "0x1F90" is 8080 and "010" is octal 8.
    // 5000 is stored as 0x13,0x88. The MAC field "-1" becomes 0xff. "10.1" expands to 10.0.0.1.
    // Output order is always MAC, then TS port, then multicast, whatever order the options were
    // typed in.
    const std::vector<ChangeCase> cases = {
        {"MAC", {"-M", "02:11:22:33:44:55"}, "write new mac is success!\n",
         {{0, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}}}, 1},
        {"MAC of one-digit fields", {"-M", "0:1:2:3:4:5"}, "write new mac is success!\n",
         {{0, {0, 1, 2, 3, 4, 5}}}, 1},
        {"MAC with a sign and mixed case", {"-M", "-1:a:B:c:D:e"}, "write new mac is success!\n",
         {{0, {0xff, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e}}}, 1},
        {"MAC with text after the sixth field", {"-M", "0a:0b:0c:0d:0e:0f:99"},
         "write new mac is success!\n", {{0, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}}}, 1},
        {"TS port", {"-T", "5000"}, "New Ts port 5000\nwrite new TsPort is success!\n",
         {{28, {0x13, 0x88}}}, 1},
        {"TS port in hex", {"-T", "0x1F90"}, "New Ts port 8080\nwrite new TsPort is success!\n",
         {{28, {0x1f, 0x90}}}, 1},
        {"TS port in octal", {"-T", "010"}, "New Ts port 8\nwrite new TsPort is success!\n",
         {{28, {0x00, 0x08}}}, 1},
        {"TS port 0", {"-T", "0"}, "New Ts port 0\nwrite new TsPort is success!\n",
         {{28, {0x00, 0x00}}}, 1},
        {"TS port 65535", {"-T", "65535"}, "New Ts port 65535\nwrite new TsPort is success!\n",
         {{28, {0xff, 0xff}}}, 1},
        {"the last -T wins", {"-T", "1", "-T", "5000"},
         "New Ts port 5000\nwrite new TsPort is success!\n", {{28, {0x13, 0x88}}}, 1},
        {"multicast on", {"-E", "239.1.2.3"},
         "new Multicast ip : 239.1.2.3\nMulticast set  enable!\n",
         {{24, {239, 1, 2, 3}}, {16, {1}}}, 1},
        {"multicast on, classic short form", {"-E", "10.1"},
         "new Multicast ip : 10.0.0.1\nMulticast set  enable!\n",
         {{24, {10, 0, 0, 1}}, {16, {1}}}, 1},
        {"multicast on, hex octet", {"-E", "0xef.0.0.9"},
         "new Multicast ip : 239.0.0.9\nMulticast set  enable!\n",
         {{24, {239, 0, 0, 9}}, {16, {1}}}, 1},
        {"-E with -D: -D ignored", {"-D", "-E", "239.1.2.3"},
         "new Multicast ip : 239.1.2.3\nMulticast set  enable!\n",
         {{24, {239, 1, 2, 3}}, {16, {1}}}, 1},
        {"multicast off", {"-D"}, "Multicast set  disable!\n", {{16, {0}}}, 1},
        {"-I without -P", {"-I", "127.0.0.2"}, "", {}, 0},
        {"-P without -I", {"-P", "6000"}, "", {}, 0},
        {"-I junk without -P is not checked", {"-I", "junk"}, "", {}, 0},
        {"-S changes nothing", {"-S", "1"}, "", {}, 0},
        {"MAC and TS port: two resets", {"-T", "5000", "-M", "02:11:22:33:44:55"},
         "write new mac is success!\nNew Ts port 5000\nwrite new TsPort is success!\n",
         {{0, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}}, {28, {0x13, 0x88}}}, 2},
        {"MAC, TS port and multicast off", {"-D", "-T", "7", "-M", "0:0:0:0:0:1"},
         "write new mac is success!\nNew Ts port 7\nwrite new TsPort is success!\n"
         "Multicast set  disable!\n",
         {{0, {0, 0, 0, 0, 0, 1}}, {28, {0, 7}}, {16, {0}}}, 3},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case restarts from base(), so a write from one case cannot leak into the next
        // case's expected EEPROM.
        device.set_eeprom(base());
        device.clear_request_log();
        // Resets accumulate on the device, so each case counts only its own difference.
        uint64_t resets_before = device.counters().host_resets;
        std::string report = connected_report();
        Outcome outcome = run_tool(server_arguments(c.options));
        // The report is printed before anything is applied, so it shows base() and never the new
        // values.
        EXPECT_EQ(outcome.output, report + c.lines);
        EXPECT_EQ(outcome.status, 0);
        Eeprom expected = base();
        for (const auto& [offset, bytes] : c.stored) put(expected, offset, bytes);
        EXPECT_EQ(device.eeprom(), expected);
        EXPECT_EQ(device.counters().host_resets - resets_before, c.resets);
        EXPECT_TRUE(recorded_pauses().seconds.empty()) << "the host never held the memory";
    }
    EXPECT_TRUE(device.refusals().empty());
}

// held_reads is how many control reads the host keeps holding the memory for. pauses is the number
// of one-second sleeps the tool should record.
struct WaitCase {
    const char* name;
    std::vector<std::string> options;
    uint32_t held_reads;
    std::string lines;
    size_t pauses;
};

TEST_F(NetworkSettingsTest, WhileTheHostHoldsTheMemoryTheWaitLinesRepeat) {
    // The MAC change prints "wait ...." and the other changes print "wait...". Multicast off makes
    // no wait check at all, even with a hold of 3.
    const std::vector<WaitCase> cases = {
        {"MAC", {"-M", "02:11:22:33:44:55"}, 2,
         "wait ....\nwait ....\nwrite new mac is success!\n", 2},
        {"TS port", {"-T", "5000"}, 3,
         "New Ts port 5000\nwait...\nwait...\nwait...\nwrite new TsPort is success!\n", 3},
        {"multicast on", {"-E", "239.1.2.3"}, 1,
         "new Multicast ip : 239.1.2.3\nwait...\nMulticast set  enable!\n", 1},
        {"multicast off does not wait", {"-D"}, 3, "Multicast set  disable!\n", 0},
        {"a long hold", {"-T", "9"}, 30,
         "New Ts port 9\n" + [] {
             std::string waits;
             for (int i = 0; i < 30; ++i) waits += "wait...\n";
             return waits;
         }() + "write new TsPort is success!\n",
         30},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        device.set_eeprom(base());
        std::string report = connected_report();
        uint64_t control_reads = device.counters().host_ctrl_reads;
        // The hold is set only for this run and cleared right after it. Otherwise it would carry
        // into the next case's run.
        device.update_faults([&](devsim::Faults& f) { f.host_hold_reads = c.held_reads; });
        Outcome outcome = run_tool(server_arguments(c.options));
        device.update_faults([](devsim::Faults& f) { f.host_hold_reads = 0; });
        EXPECT_EQ(outcome.output, report + c.lines);
        EXPECT_EQ(recorded_pauses().seconds, std::vector<unsigned>(c.pauses, 1));
        // Each pass checks first: one more read than there were waits.
        EXPECT_EQ(device.counters().host_ctrl_reads - control_reads, c.pauses ? c.pauses + 1 : 0);
        // Recorded pauses are kept across runs, so they are cleared before the next case compares
        // its own list.
        clear_recorded_pauses();
    }
}

struct RejectCase {
    std::vector<std::string> options;
    std::string message;
};

TEST_F(NetworkSettingsTest, ARejectedSettingWritesNothing) {
    // Ports must be plain decimal, hex or octal from 0 to 65535. That rejects signs, spaces, "09",
    // a bare "0x" and anything too long. An -I and -P pair is checked ip first.
    const std::vector<RejectCase> cases = {
        {{"-M", "02:11:22:33:44"}, "mac tranform fail"},
        {{"-M", "zz:11:22:33:44:55"}, "mac tranform fail"},
        {{"-M", "02-11-22-33-44-55"}, "mac tranform fail"},
        {{"-M", ""}, "mac tranform fail"},
        {{"-T", "655350"}, "invalid port: 655350"},
        {{"-T", "65536"}, "invalid port: 65536"},
        {{"-T", "abc"}, "invalid port: abc"},
        {{"-T", "-1"}, "invalid port: -1"},
        {{"-T", "+5"}, "invalid port: +5"},
        {{"-T", " 5"}, "invalid port:  5"},
        {{"-T", "5 "}, "invalid port: 5 "},
        {{"-T", "5x"}, "invalid port: 5x"},
        {{"-T", "09"}, "invalid port: 09"},
        {{"-T", "0x"}, "invalid port: 0x"},
        {{"-T", ""}, "invalid port: "},
        {{"-T", "99999999999999999999"}, "invalid port: 99999999999999999999"},
        {{"-E", "junk"}, "invalid ip address: junk"},
        {{"-E", "256.1.1.1"}, "invalid ip address: 256.1.1.1"},
        {{"-E", "1.2.3.4.5"}, "invalid ip address: 1.2.3.4.5"},
        {{"-E", "239.1.2.3 x"}, "invalid ip address: 239.1.2.3 x"},
        {{"-E", ""}, "invalid ip address: "},
        {{"-I", "junk", "-P", "6000"}, "invalid ip address: junk"},
        {{"-I", "127.0.0.2", "-P", "70000"}, "invalid port: 70000"},
        {{"-I", "127.0.0.2", "-P", "-1"}, "invalid port: -1"},
        {{"-I", "junk", "-P", "junk"}, "invalid ip address: junk"},
        // The first fault in the order of the changes is the one reported.
        {{"-T", "abc", "-M", "bad"}, "mac tranform fail"},
        {{"-E", "bad", "-T", "abc"}, "invalid port: abc"},
        {{"-I", "x", "-P", "y", "-E", "bad"}, "invalid ip address: bad"},
        // A valid change is not made when a later one is rejected.
        {{"-M", "02:11:22:33:44:55", "-D", "-I", "127.0.0.2", "-P", "65536"},
         "invalid port: 65536"},
        {{"-M", "02:11:22:33:44:55", "-T", "70000"}, "invalid port: 70000"},
    };
    // Set once for all cases. Since no case may write, before remains the right expectation every
    // time.
    device.set_eeprom(base());
    const Eeprom before = device.eeprom();
    for (const RejectCase& c : cases) {
        SCOPED_TRACE(c.message);
        device.clear_request_log();
        Outcome outcome = run_tool(server_arguments(c.options));
        // The report is printed in full before the rejection message. The message is followed by a
        // newline.
        EXPECT_EQ(outcome.output, "connect success!\n" + report_of(before) + c.message + "\n");
        // Every rejection ends the run with exit status 255.
        EXPECT_EQ(outcome.status, 255);
        EXPECT_EQ(device.eeprom(), before);
        EXPECT_TRUE(write_tasks(device).empty());
        // base() has multicast on, so the report posts six reads. Any seventh task would mean a
        // change went out.
        EXPECT_EQ(posted_tasks(device).size(), 6u) << "the report's reads (multicast on), nothing more";
    }
    // Checked once for the whole list, so no case in it triggered a reset.
    EXPECT_EQ(device.counters().host_resets, 0u);
}

// --- the device's address -------------------------------------------------------------------

TEST_F(NetworkSettingsTest, ANewAddressIsStoredAndTheLinkFollowsIt) {
    connect();
    const devsim::Endpoint old_endpoint = server->endpoint();
    const uint16_t new_port = free_port_on_127_0_0_2();
    const std::string port = std::to_string(new_port);
    // Holding two control reads gives two "wait ......" prints and two one-second pauses.
    device.update_faults([](devsim::Faults& f) { f.host_hold_reads = 2; });
    // check_setting_changes is called before apply_setting_changes, the same order the other tests
    // use.
    SettingChanges changes;
    changes.new_ip = "127.0.0.2";
    changes.new_port = port.c_str();
    Outcome outcome = capture_run([&] {
        check_setting_changes(changes);
        apply_setting_changes(changes);
    });
    EXPECT_EQ(outcome.status, -1);
    // The first wait prints no line end of its own.
    EXPECT_EQ(outcome.output,
              "new ip: 127.0.0.2\nwait ......wait ......new port:" + port + "\n");
    EXPECT_EQ(recorded_pauses().seconds, (std::vector<unsigned>{1, 1}));
    Eeprom e = device.eeprom();
    // Offsets 8 to 11 hold the IP and 12 to 13 the port, stored big-endian as in report_of.
    EXPECT_EQ(std::vector<uint8_t>(e.begin() + 8, e.begin() + 14),
              (std::vector<uint8_t>{127, 0, 0, 2, static_cast<uint8_t>(new_port >> 8),
                                    static_cast<uint8_t>(new_port)}));
    // Three write tasks are expected: IP, port, and then an all-zero command.
    EXPECT_EQ(write_tasks(device), (std::vector<std::string>{"00 09 04 00 00 00 00 08",
                                                             "00 09 02 00 00 00 00 0c",
                                                             "00 00 00 00 00 00 00 00"}));
    EXPECT_EQ(device.counters().host_resets, 1u);
    // The whole reset sequence still went to the old address ...
    for (const devsim::LogEntry& entry : register_requests(device)) {
        EXPECT_EQ(entry.arrived_at, old_endpoint) << request_text(entry);
    }
    // ... and the exchanges after it reach the device at its new one.
    device.clear_request_log();
    devsim::RegisterValue marked = {1, 2, 3, 4, 5, 6, 7, 8};
    device.set_register(0x0100, marked);
    devsim::RegisterValue value{};
    EXPECT_EQ(rdReg64(0x0100, value.data()), 0);
    EXPECT_EQ(value, marked);
    // Only the first byte is 9; the remaining seven are zero-initialised.
    const uint8_t written[8] = {9};
    EXPECT_EQ(wrReg64(0x0108, written), 0);
    const devsim::Endpoint new_endpoint{{127, 0, 0, 2}, new_port};
    std::vector<devsim::LogEntry> after = register_requests(device);
    // One read plus one write, and nothing else crossed the link.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].arrived_at, new_endpoint);
    EXPECT_EQ(after[1].arrived_at, new_endpoint);
    // The simulated server itself now listens at the new endpoint, not only the device's stored
    // copy.
    EXPECT_EQ(server->endpoint(), new_endpoint);
    EXPECT_TRUE(device.refusals().empty());
}

TEST_F(NetworkSettingsTest, ANewAddressInAWholeRun) {
    const uint16_t new_port = free_port_on_127_0_0_2();
    const std::string port = std::to_string(new_port);
    const std::string report = connected_report();
    // -P is given before -I, yet the output still prints the ip line first.
    Outcome outcome = run_tool(server_arguments({"-P", port, "-I", "127.0.0.2"}));
    EXPECT_EQ(outcome.output, report + "new ip: 127.0.0.2\nnew port:" + port + "\n");
    EXPECT_EQ(outcome.status, 0);
    // The device now reports the new IP and port as its stored endpoint.
    EXPECT_EQ(device.eeprom_endpoint(), (devsim::Endpoint{{127, 0, 0, 2}, new_port}));
    EXPECT_EQ(device.counters().host_resets, 1u);
}

TEST_F(NetworkSettingsTest, OneHalfOfANewAddressLeavesTheLinkWhereItWas) {
    connect();
    const devsim::Endpoint old_endpoint = server->endpoint();
    const Eeprom before = device.eeprom();
    // Runs twice: once with only an ip, then with only a port, on the same device.
    for (bool ip_only : {true, false}) {
        SettingChanges changes;
        if (ip_only) changes.new_ip = "127.0.0.2";
        else changes.new_port = "6000";
        Outcome outcome = capture_run([&] {
            check_setting_changes(changes);
            apply_setting_changes(changes);
        });
        // A half address prints nothing and returns -1.
        EXPECT_EQ(outcome.output, "");
        EXPECT_EQ(outcome.status, -1);
    }
    // An empty log across both passes shows no exchange reached the device at all, not only no
    // write.
    EXPECT_TRUE(device.request_log().empty());
    devsim::RegisterValue value{};
    // The next read still travels to the address the link had before.
    EXPECT_EQ(rdReg64(0x0100, value.data()), 0);
    ASSERT_EQ(register_requests(device).size(), 1u);
    EXPECT_EQ(register_requests(device)[0].arrived_at, old_endpoint);
    EXPECT_EQ(device.eeprom(), before);
}

}  // namespace
