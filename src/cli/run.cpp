#include "cli/run.h"

#include <cstdio>

#include "cli/options.h"
#include "flash/firmware.h"
#include "link/udp_link.h"
#include "settings/network_settings.h"

namespace {

constexpr int STATUS_DONE = 0;
constexpr int STATUS_NOT_DONE = 1;
constexpr int STATUS_BAD_COMMAND_LINE = 255;
constexpr int STATUS_NO_DEVICE = 255;

SettingChanges changes_asked_for(const RunOptions& options) {
    SettingChanges changes;
    changes.mac = options.mac;
    changes.ts_port = options.ts_port;
    changes.multicast_ip = options.multicast_ip;
    changes.multicast_off = options.multicast_off;
    changes.new_ip = options.new_ip;
    changes.new_port = options.new_port;
    return changes;
}

}  // namespace

int run_zarvik(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return STATUS_BAD_COMMAND_LINE;
    }
    RunOptions options;
    if (parse_options(argc, argv, &options) != 0) {
        usage();
        return STATUS_BAD_COMMAND_LINE;
    }
    if (options.tool_version) {
        print_version_line();
        return STATUS_DONE;
    }
    if (options.server_ip == nullptr || options.server_port == nullptr) {
        puts("warn: please input server ip and port");
        usage();
        return STATUS_DONE;
    }
    if (open_link(options.server_ip, option_number(options.server_port)) != 0) {
        return STATUS_NO_DEVICE;
    }
    if (greet_device() != 0) return STATUS_NO_DEVICE;

    // A settings read or write that failed is printed where it happens and the run goes on;
    // the exit status still tells that not everything was done.
    int status = report_network_settings() == 0 ? STATUS_DONE : STATUS_NOT_DONE;
    SettingChanges changes = changes_asked_for(options);
    check_setting_changes(changes);
    if (apply_setting_changes(changes) != 0) status = STATUS_NOT_DONE;

    // The version line ends the run: no dump, no programming.
    if (options.firmware_version) {
        if (DisplayVersion() != STATUS_DONE) status = STATUS_NOT_DONE;
        close_link();
        return status;
    }
    if (options.dump_file != nullptr) {
        R_FILE_NAME = options.dump_file;
        Read_Flash();
    }
    if (options.image_file != nullptr) {
        W_FILE_NAME = options.image_file;
        Write_Flash();
    }
    close_link();
    return status;
}
