// The device's request log as short lines, so a test compares a whole exchange sequence at once
// and a failure shows it readably: "W 4000 80 09 04 00 00 00 00 08" for a write with its value,
// "R 4008" for a read. Header only.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "devsim/device.h"

inline std::string value_text(const devsim::RegisterValue& value) {
    char text[32];
    std::snprintf(text, sizeof text, "%02x %02x %02x %02x %02x %02x %02x %02x", value[0], value[1],
                  value[2], value[3], value[4], value[5], value[6], value[7]);
    return text;
}

inline std::string request_text(const devsim::LogEntry& entry) {
    char text[64];
    if (entry.kind == devsim::RequestKind::write) {
        std::snprintf(text, sizeof text, "W %04x %s", entry.reg, value_text(entry.value).c_str());
    } else if (entry.kind == devsim::RequestKind::read) {
        std::snprintf(text, sizeof text, "R %04x", entry.reg);
    } else {
        std::snprintf(text, sizeof text, "other (kind %d)", static_cast<int>(entry.kind));
    }
    return text;
}

// Every logged request of a register read or write, as lines.
inline std::vector<std::string> request_lines(const devsim::Device& device) {
    std::vector<std::string> lines;
    for (const devsim::LogEntry& entry : device.request_log()) {
        if (entry.kind == devsim::RequestKind::read || entry.kind == devsim::RequestKind::write) {
            lines.push_back(request_text(entry));
        }
    }
    return lines;
}

// The task commands posted (writes of the task register, 0x4000), as lines.
inline std::vector<std::string> posted_tasks(const devsim::Device& device) {
    std::vector<std::string> lines;
    for (const devsim::LogEntry& entry : device.request_log()) {
        if (entry.kind == devsim::RequestKind::write && entry.reg == 0x4000) {
            lines.push_back(value_text(entry.value));
        }
    }
    return lines;
}

// `line` repeated `count` times, appended to `lines`.
inline void append(std::vector<std::string>& lines, const std::string& line, size_t count = 1) {
    lines.insert(lines.end(), count, line);
}
