#include "settings/network_settings.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/console.h"
#include "link/end_run.h"
#include "link/link.h"
#include "link/pause.h"
#include "link/task_mailbox.h"
#include "settings/eeprom_24cxx.h"

namespace {

// Every EEPROM task moves 8 bytes, whatever the field's size.
using FieldBuffer = uint8_t[8];

unsigned big_endian_16(const uint8_t* bytes) {
    return bytes[0] * 256u + bytes[1];
}

void put_big_endian_16(uint16_t value, uint8_t bytes[2]) {
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

void print_octets(const char* format, const uint8_t octets[4]) {
    console_printf(format, octets[0], octets[1], octets[2], octets[3]);
}

// One report or one set of changes: its settings work, and whether every read, write and
// reset of it went through.
class SettingsWork {
  public:
    int outcome() const { return all_went_through_ ? 0 : -1; }

    int note(int result) {
        if (result != 0) all_went_through_ = false;
        return result;
    }

    // The new setting is in the EEPROM, but only a reset makes the device's host take it up.
    void reset_host() {
        if (note(set_reset_host()) != 0) console_puts("reset host failed!");
    }

    // A failed read prints as zeros rather than whatever the failed transfer left behind.
    int read_field(EepromField field, FieldBuffer buffer) {
        memset(buffer, 0, sizeof(FieldBuffer));
        int result = note(read_24cxx(field.offset, field.size, buffer));
        if (result != 0) memset(buffer, 0, sizeof(FieldBuffer));
        return result;
    }

    int write_field(EepromField field, const uint8_t* bytes) {
        FieldBuffer buffer = {};
        memcpy(buffer, bytes, field.size);
        return note(write_24cxx(field.offset, field.size, buffer));
    }

    // The device's host may be busy with the settings memory itself: wait, once a second,
    // as long as it takes.
    static void wait_for_host(const char* text, bool line_end) {
        while (host_controled_by() == 1) {
            console_printf(line_end ? "%s\n" : "%s", text);
            pause_seconds(1);
        }
    }

    void report_multicast() {
        FieldBuffer flag;
        if (read_field(EE_MCAST_FLAG, flag) != 0) console_puts("read muticast status failed!");
        if (flag[0] != MCAST_ENABLED) {
            console_puts("check Multicast status is disable!");
            return;
        }
        console_puts("check Multcast status is  enable!");
        FieldBuffer group;
        read_field(EE_MCAST_IP, group);
        print_octets("Multicast ip: %d.%d.%d.%d\n", group);
    }

    // The changes take texts that check_setting_changes has accepted; their values start zeroed all
    // the same, so a text that slipped past the check can never write uninitialised bytes.
    void change_mac(const char* text) {
        uint8_t mac[6] = {};
        parse_mac_text(text, mac);
        wait_for_host("wait ....", true);
        if (write_field(EE_MAC, mac) != 0) {
            console_puts("write mac address failed");
        } else {
            console_puts("write new mac is success!");
        }
        reset_host();
    }

    void change_ts_port(const char* text) {
        uint16_t port = 0;
        parse_port_text(text, &port);
        console_printf("New Ts port %u\n", port);
        wait_for_host("wait...", true);
        uint8_t bytes[2];
        put_big_endian_16(port, bytes);
        if (write_field(EE_TS_PORT, bytes) != 0) {
            console_puts("write TsPort failed!");
        } else {
            console_puts("write new TsPort is success!");
        }
        reset_host();
    }

    void enable_multicast(const char* text) {
        uint8_t group[4] = {};
        parse_address_text(text, group);
        print_octets("new Multicast ip : %d.%d.%d.%d\n", group);
        wait_for_host("wait...", true);
        if (write_field(EE_MCAST_IP, group) != 0) console_puts("write muticast ip failed!");
        static constexpr uint8_t enabled[1] = {MCAST_ENABLED};
        if (write_field(EE_MCAST_FLAG, enabled) != 0) console_puts("enable muticast  failed!");
        console_puts("Multicast set  enable!");
        reset_host();
    }

    // Switching multicast off does not wait for the host.
    void disable_multicast() {
        static constexpr uint8_t disabled[1] = {0};
        if (write_field(EE_MCAST_FLAG, disabled) != 0) console_puts("disenable muticast failed!");
        console_puts("Multicast set  disable!");
        reset_host();
    }

    // After the reset the device answers at its new address, so the link follows it.
    void change_device_address(const char* ip_text, const char* port_text) {
        uint8_t octets[4] = {};
        parse_address_text(ip_text, octets);
        print_octets("new ip: %d.%d.%d.%d\n", octets);
        wait_for_host("wait ......", false);
        if (write_field(EE_IP, octets) != 0) console_puts("write new ip failed!");
        uint16_t port = 0;
        parse_port_text(port_text, &port);
        console_printf("new port:%u\n", port);
        wait_for_host("wait...", true);
        uint8_t port_bytes[2];
        put_big_endian_16(port, port_bytes);
        if (write_field(EE_PORT, port_bytes) != 0) console_puts("write new port failed!");
        reset_host();
        in_addr_t address;
        memcpy(&address, octets, sizeof address);
        move_link(address, port);
    }

  private:
    bool all_went_through_ = true;
};

bool changes_device_address(const SettingChanges& changes) {
    return changes.new_ip != nullptr && changes.new_port != nullptr;
}

void reject(const char* what, const char* text) {
    console_printf("invalid %s: %s\n", what, text);
    end_run(255);
}

}  // namespace

int parse_mac_text(const char* text, uint8_t mac[6]) {
    unsigned fields[6];
    if (sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x", &fields[0], &fields[1], &fields[2], &fields[3],
               &fields[4], &fields[5]) != 6) {
        return -1;
    }
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(fields[i]);
    return 0;
}

// The classic forms stay valid (10.1, 0x7f.0.0.1); a blank and whatever follows it,
// which the classic parser would silently drop, does not.
int parse_address_text(const char* text, uint8_t octets[4]) {
    in_addr address;
    if (strpbrk(text, " \t\n\v\f\r") != nullptr || inet_aton(text, &address) == 0) return -1;
    memcpy(octets, &address.s_addr, 4);
    return 0;
}

// Digits alone (decimal, 0x hex or leading-0 octal), nothing before or after, 0 to 65535.
int parse_port_text(const char* text, uint16_t* port) {
    if (!isdigit(static_cast<unsigned char>(text[0]))) return -1;
    char* end;
    errno = 0;
    unsigned long value = strtoul(text, &end, 0);
    if (errno != 0 || *end != '\0' || value > 65535) return -1;
    *port = static_cast<uint16_t>(value);
    return 0;
}

int report_network_settings() {
    SettingsWork work;
    FieldBuffer ip;
    if (work.read_field(EE_IP, ip) != 0) console_puts("read ip failed, not connected");
    print_octets("IP:%d.%d.%d.%d\n", ip);

    FieldBuffer port;
    if (work.read_field(EE_PORT, port) != 0) console_puts("read port failed, not connected");
    console_printf("Port:%u\n", big_endian_16(port));

    FieldBuffer mac;
    if (work.read_field(EE_MAC, mac) != 0) console_puts("read mac address failed");
    console_printf("MAC addr:");
    for (int i = 0; i < 6; ++i) console_printf(i < 5 ? "%.2x:" : "%.2x\n", mac[i]);

    FieldBuffer ts_port;
    if (work.read_field(EE_TS_PORT, ts_port) != 0) console_puts("read TsPort failed!");
    console_printf("Tsport: %u\n", big_endian_16(ts_port));

    work.report_multicast();
    return work.outcome();
}

void check_setting_changes(const SettingChanges& changes) {
    uint8_t mac[6], octets[4];
    uint16_t port;
    if (changes.mac != nullptr && parse_mac_text(changes.mac, mac) != 0) {
        console_puts("mac tranform fail");
        end_run(255);
    }
    if (changes.ts_port != nullptr && parse_port_text(changes.ts_port, &port) != 0) {
        reject("port", changes.ts_port);
    }
    if (changes.multicast_ip != nullptr && parse_address_text(changes.multicast_ip, octets) != 0) {
        reject("ip address", changes.multicast_ip);
    }
    if (changes_device_address(changes)) {
        if (parse_address_text(changes.new_ip, octets) != 0) reject("ip address", changes.new_ip);
        // Port 0 would move the device where no one can reach it.
        if (parse_port_text(changes.new_port, &port) != 0 || port == 0) {
            reject("port", changes.new_port);
        }
    }
}

// Fixed order, whatever the order of the options; a failed write never stops the others.
int apply_setting_changes(const SettingChanges& changes) {
    SettingsWork work;
    if (changes.mac != nullptr) work.change_mac(changes.mac);
    if (changes.ts_port != nullptr) work.change_ts_port(changes.ts_port);
    if (changes.multicast_ip != nullptr) {
        work.enable_multicast(changes.multicast_ip);
    } else if (changes.multicast_off) {
        work.disable_multicast();
    }
    if (changes_device_address(changes)) {
        work.change_device_address(changes.new_ip, changes.new_port);
    }
    return work.outcome();
}
