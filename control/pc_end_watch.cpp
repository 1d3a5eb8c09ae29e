/*
 * Polls each cable's PC end and tells the channel only of changed states.
 */
#include "pc_end_watch.h"

void PcEndWatch::Poll(ControlChannel& channel) {
    for (Entry& entry : m_entries) {
        const bool held = entry.cable->PcEndHeld();
        if (held != entry.held) {
            entry.held = held;
            channel.NotePcEnd(entry.name, held);
        }
    }
}
