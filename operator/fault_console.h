// The faults as the operator sees them: in the main window's title and port
// status while they are armed or act, and in the "Fehler" window, which lists
// them and arms the common ones for the next answer. Its values are parsed as
// on the command line, so a value the window takes is one the device takes.
// Texts are UTF-8 and German; the windows only place and read them.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "device_session.h"

namespace console {

// --- Faults in view (the main window) ---
struct FaultsInView {
    bool cut = false;    // a cable cut acts: the port status says so
    std::string faults;  // "" or, e.g., "Kabel getrennt, 1 Fehler scharf"
    std::string title;   // the caption with the faults after a dash
    std::string comStatus;
    std::string virtualPortNote;  // the note, with the cut in front while it acts
};
FaultsInView DescribeFaultsInView(const DeviceSession& device, const std::string& caption,
                                  const std::string& virtualPortNote);

// --- The "Fehler" window ---
inline constexpr char kFaultWindowTitle[] = "Fehler";

// A value as the parser reads it and the text the operator sees for it.
struct Choice {
    const char* value;
    const char* text;
};
// The kinds offered; cable_cut (the last) only while the open port has a cable.
std::span<const Choice> FaultKindChoices(bool withCable);
std::span<const Choice> AnswerChoices();
std::span<const Choice> CrcModeChoices();
inline constexpr char kCableCutKind[] = "cable_cut";
inline constexpr char kCrcKind[] = "crc";
inline constexpr char kDumpAnswer[] = "putmdata";  // the only answer with a checksum

// The fields a kind reads (the others stay closed), and what an empty field means.
struct FaultFields {
    bool ms = false;
    bool mode = false;
    bool after = false;
    bool answer = true;  // crc fixes the answer to the dump
    std::string msHint;
    std::string afterHint;
};
FaultFields FieldsOf(const std::string& kind);

// The note below the fields on where cable_cut can be armed.
std::string CableOfferText(bool withCable);

// One row of the list: a fault in force (listed until it ends) or armed.
struct FaultRow {
    int id = 0;
    bool inForce = false;
    std::string kind;
    std::string on;
    std::string parameters;
    std::string description;  // the whole fault, for a tool tip
};
std::vector<FaultRow> FaultRows(const DeviceSession& device);

// The form of a new fault: the chosen values and the fields' texts.
struct FaultForm {
    std::string kind;
    std::string answer;
    std::string ms;
    std::string mode;
    std::string after;
};
// Arms the fault; empty on success, else the German message that says why not.
std::string ArmFault(DeviceSession& device, const FaultForm& form);
// Removes an armed fault or ends one in force; false when it is gone already
// (the list is out of date then).
bool RemoveFault(DeviceSession& device, int id);

// "Zuletzt gewirkt: ..." for the last fault that acted, or for none.
std::string LastFaultText(const FiredFault* fault);

}  // namespace console
