#include "link/console.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr char CLEAR_LINE[] = "\r\33[K";

// The run's one console: process-wide state, listed in ARCHITECTURE.md.
struct Console {
    bool bar_allowed = true;
    bool bar_shown = false;
    char bar_text[160] = "";
    // Whether the last byte written to standard output ended a line: a bar drawn after a line
    // left open starts on a line of its own, so it cannot wipe that text.
    bool output_mid_line = false;
};
Console console;

void clear_bar() {
    if (!console.bar_shown) return;
    fflush(stdout);
    fputs(CLEAR_LINE, stderr);
}

void draw_bar() {
    if (!console.bar_shown) return;
    fflush(stdout);
    if (console.output_mid_line) {
        fputc('\n', stderr);
        console.output_mid_line = false;
    }
    fprintf(stderr, "%s%s", CLEAR_LINE, console.bar_text);
}

void note_output(const char* text, size_t size) {
    if (size > 0) console.output_mid_line = text[size - 1] != '\n';
}

}  // namespace

namespace {

constexpr char CURSOR_UP[] = "\33[1A";

// Writes `lead` and the formatted text to standard output as one piece.
void print_output(const char* lead, const char* format, va_list arguments) {
    clear_bar();
    char text[1024];
    size_t lead_size = strlen(lead);
    memcpy(text, lead, lead_size);
    va_list again;
    va_copy(again, arguments);
    int size = vsnprintf(text + lead_size, sizeof text - lead_size, format, arguments);
    if (size < 0) {
        // Nothing that can be printed.
    } else if (size >= static_cast<int>(sizeof text - lead_size)) {
        // Longer than any message: printed in full all the same.
        fputs(lead, stdout);
        vprintf(format, again);
        console.output_mid_line = format[strlen(format) - 1] != '\n';
    } else if (size + lead_size > 0) {
        fwrite(text, 1, size + lead_size, stdout);
        note_output(text, size + lead_size);
    }
    va_end(again);
    draw_bar();
}

}  // namespace

void console_printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    print_output("", format, arguments);
    va_end(arguments);
}

void console_rewrite_line(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    print_output(CURSOR_UP, format, arguments);
    va_end(arguments);
}

void console_puts(const char* line) {
    clear_bar();
    puts(line);
    console.output_mid_line = false;
    draw_bar();
}

void console_note(const char* format, ...) {
    // Standard output may be a file, buffered: what it holds was printed before this note.
    fflush(stdout);
    clear_bar();
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
    fputc('\n', stderr);
    draw_bar();
}

bool console_bar_possible() {
    return console.bar_allowed && isatty(STDERR_FILENO) == 1;
}

void console_show_bar(const char* text) {
    if (!console_bar_possible()) return;
    snprintf(console.bar_text, sizeof console.bar_text, "%s", text);
    console.bar_shown = true;
    draw_bar();
}

void console_hide_bar() {
    clear_bar();
    console.bar_shown = false;
}

void console_allow_bar(bool allowed) {
    if (!allowed) console_hide_bar();
    console.bar_allowed = allowed;
}
