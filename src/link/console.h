// The one owner of what a person sees: the tool's lines on standard output, its extension
// messages on standard error, and the progress bar that a terminal shows on standard error.
// While the bar is shown, every line clears it first and draws it again after, so no text
// ever lands in the middle of the bar. Standard output gets exactly the bytes it is given.
#pragma once

// Standard output, as printf and puts.
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void console_puts(const char* line);
// Standard output, as printf, over the line printed last (the cursor goes up one line first).
void console_rewrite_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One line on standard error (the line end is added).
void console_note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The bar: shown only when standard error is a terminal and the run allows it.
bool console_bar_possible();
void console_show_bar(const char* text);
void console_hide_bar();
// The run switches the bar off, e.g. while a trace writes to standard error.
void console_allow_bar(bool allowed);
