// Pseudo-terminal pairs as the lines on Linux use them: the device's or the
// PC's end of a line is the slave of a pair whose master the line's relay keeps.
#pragma once

#include <string>

// A pair whose slave is raw 19200 8N1 and closed again, so that the first real
// opener finds the end free; the master is non-blocking and closed on exec.
// On failure errno and error say why and nothing is left open.
bool OpenRawPair(int& master, std::string& slavePath, std::string* error);

// True while some program has the slave of this master open; false for no
// master (-1).
bool SlaveHeld(int master);
