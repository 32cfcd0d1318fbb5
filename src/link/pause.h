// The one seam for sleeping: the shipped binary really sleeps, tests link a recorder instead.
#pragma once

void pause_seconds(unsigned seconds);
void pause_microseconds(unsigned microseconds);
