// What a virtual cable offers for faults on purpose. Called on the device's
// loop; the cable carries the orders out on its own thread.
#pragma once

#include <cstdint>
#include <string>

class ICableFaults {
public:
    virtual ~ICableFaults() = default;
    // The PC end hangs up; after ms (0: until Restore) a fresh end is
    // published. afterDelivered: first what was sent towards the PC reaches
    // it and is read (bounded). False and why when no cut can be made.
    virtual bool Cut(std::uint32_t ms, bool afterDelivered, std::string* error) = 0;
    virtual void Restore() = 0;  // ends a cut, or one that waits to fall
    // Paces both directions at baud (ten bit times a byte); 0: the pace of the start.
    virtual void SetSlowLine(std::uint32_t baud) = 0;
    // Flips each bit with probability ber, each direction by its own draws
    // from seed; ber 0: no noise.
    virtual void SetNoise(double ber, std::uint64_t seed) = 0;
    virtual void ClearLine() = 0;  // restored, its pace back, no noise
    // Seconds one byte takes on the line now; 0 when it is not paced.
    virtual double SecondsPerByte() const = 0;
    // Whether a PC holds the far end now. What the device sends while none
    // does is lost, as on a wire whose PC port is closed.
    virtual bool PcEndHeld() const { return true; }
};
