#include "cli/run.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/option_conflicts.h"
#include "cli/options.h"
#include "flash/firmware.h"
#include "link/console.h"
#include "link/interrupt.h"
#include "link/link.h"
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

// The numbers and the file of the extensions' options, checked before the device is contacted.
struct ExtensionSettings {
    int tries = DEFAULT_FLASH_TRIES;
    int pipeline = 0;
};

int check_count(const char* option, const char* text, int highest, int* count) {
    if (text == nullptr || checked_count(text, 1, highest, count) == 0) return 0;
    fprintf(stderr, "zarvik: --%s wants a whole number from 1 to %d, not \"%s\"\n", option, highest,
            text);
    return -1;
}

// The --verify file: readable, and no larger than the flash, whose size is all it can match.
int check_verify_file(const char* path) {
    FILE* file = fopen(path, "rb");
    struct stat status;
    int error = file == nullptr ? errno : 0;
    bool too_large = false;
    if (file != nullptr && fstat(fileno(file), &status) == 0) {
        if (S_ISDIR(status.st_mode)) error = EISDIR;
        too_large = S_ISREG(status.st_mode) && status.st_size > static_cast<off_t>(FLASH_SIZE);
    }
    if (file != nullptr) fclose(file);
    if (error != 0) {
        fprintf(stderr, "zarvik: --verify: cannot read %s: %s\n", path, strerror(error));
        return -1;
    }
    if (too_large) {
        fprintf(stderr, "zarvik: --verify: %s is larger than the %u-byte flash\n", path,
                FLASH_SIZE);
        return -1;
    }
    return 0;
}

int check_extension_options(const RunOptions& options, ExtensionSettings* settings) {
    if (check_count("tries", options.tries, MAX_FLASH_TRIES, &settings->tries) != 0) return -1;
    if (check_count("pipeline", options.pipeline, MAX_FLASH_PIPELINE, &settings->pipeline) != 0) {
        return -1;
    }
    // The dump about to be written is checked by the verify once it is there.
    if (options.verify_file == nullptr || verifies_the_dump(options)) return 0;
    return check_verify_file(options.verify_file);
}

// The device's port, 1 to 65535; the text converts as it always has (a number and whatever
// follows it), but a value out of range no longer wraps around to another port.
int check_server_port(const char* text) {
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(text, &end, 0);
    if (errno == 0 && end != text && value >= 1 && value <= 65535) return 0;
    console_printf("invalid port: %s\n", text);
    return -1;
}

bool asks_for_flash_work(const RunOptions& options) {
    return options.dump_file != nullptr || options.image_file != nullptr ||
           options.verify_file != nullptr;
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
    if (options.help) {
        print_help();
        return STATUS_DONE;
    }
    if (options.tool_version) {
        print_version_line();
        return STATUS_DONE;
    }
    ExtensionSettings extensions;
    if (check_extension_options(options, &extensions) != 0) return STATUS_BAD_COMMAND_LINE;
    if (check_option_conflicts(options) != 0) return STATUS_BAD_COMMAND_LINE;
    if (options.server_ip == nullptr || options.server_port == nullptr) {
        puts("warn: please input server ip and port");
        usage();
        return STATUS_DONE;
    }
    if (check_server_port(options.server_port) != 0) return STATUS_BAD_COMMAND_LINE;
    if (open_link(options.server_ip, option_number(options.server_port)) != 0) {
        return STATUS_NO_DEVICE;
    }
    set_link_trace(options.trace);
    console_allow_bar(!options.trace);  // the trace has standard error to itself
    set_flash_tries(extensions.tries);
    set_flash_pipeline(extensions.pipeline);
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
    // From here on Ctrl-C, SIGTERM, a hang-up and a broken pipe stop the flash work in hand
    // cleanly.
    if (asks_for_flash_work(options)) catch_interrupts();
    if (options.dump_file != nullptr) {
        R_FILE_NAME = options.dump_file;
        Read_Flash();
    }
    if (options.image_file != nullptr) {
        W_FILE_NAME = options.image_file;
        Write_Flash();
    }
    if (options.verify_file != nullptr) {
        V_FILE_NAME = options.verify_file;
        Verify_Flash();
    }
    close_link();
    return status;
}
