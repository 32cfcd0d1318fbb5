// The device's network settings: where they stand in the EEPROM, the report, the changes.
#pragma once

#include <cstdint>

// Settings EEPROM layout.
struct EepromField {
    uint16_t offset;
    uint16_t size;
};
constexpr EepromField EE_MAC = {0, 6};          // MAC address, first byte first
constexpr EepromField EE_IP = {8, 4};           // device address, octets in dotted order
constexpr EepromField EE_PORT = {12, 2};        // device UDP port, big-endian
constexpr EepromField EE_MCAST_FLAG = {16, 1};  // 1 = multicast on, anything else off
constexpr EepromField EE_MCAST_IP = {24, 4};    // multicast group, octets in dotted order
constexpr EepromField EE_TS_PORT = {28, 2};     // TS port, big-endian
constexpr uint8_t MCAST_ENABLED = 1;

// The changes a run asks for, as the user typed them; a null text means "not asked for".
struct SettingChanges {
    const char* mac = nullptr;
    const char* ts_port = nullptr;
    const char* multicast_ip = nullptr;
    bool multicast_off = false;
    const char* new_ip = nullptr;
    const char* new_port = nullptr;
};

// Checks of setting texts: 0 when the text is valid, and its value.
int parse_mac_text(const char* text, uint8_t mac[6]);
int parse_address_text(const char* text, uint8_t octets[4]);
int parse_port_text(const char* text, uint16_t* port);

// Both return 0 when every read (or write and reset) went through, -1 when one failed;
// a failure is printed where it happens and never stops the rest.
int report_network_settings();
// Checks every setting the changes will write; prints the first fault and ends the run (255).
void check_setting_changes(const SettingChanges& changes);
int apply_setting_changes(const SettingChanges& changes);
