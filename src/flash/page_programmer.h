// Erasing the flash and programming an image into it page by page.
#pragma once

#include <cstdio>

// Erases the whole flash and waits until it is done; ends the run when it cannot.
void erase_flash();

// Programs the image page by page, printing a line per page; true when every page was
// programmed. Ends the run when the file cannot be read.
bool program_image(FILE* file);
