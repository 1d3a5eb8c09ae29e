// What the memory view shows: the list of stored measurements, the details of
// the chosen one, the next ID and the identity fields, the type controls that
// follow the step-test phase, the device clock and the port list. Texts are
// UTF-8; the window only puts them into its controls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "local_time.h"
#include "measurement.h"
#include "measurement_memory.h"

namespace console {

// The list's entries: the numbers of the stored measurements in slot order.
std::vector<std::string> MeasurementListRows(const CMeasurementMemory& memory);

// The measurement that list entry k stands for (the (k+1)-th stored slot:
// empty slots have no entry); nullptr past the end.
const CMeasurement* MeasurementAtRow(const CMeasurementMemory& memory, int row);

// The details' texts. A text without a value (an unknown type or status)
// leaves its label as it is.
struct MeasurementDetails {
    std::string id;
    std::string first;  // "Erste Messung" or empty
    std::string last;   // "Letzte Messung" or empty
    std::optional<std::string> type;
    std::string stageLength;
    std::string temperature;
    std::string lactate;
    std::optional<std::string> status;
    std::optional<LocalDateTime> time;
};
MeasurementDetails DetailsOf(const CMeasurement& measurement);

// The detail labels, and the text each shows while nothing is shown (the
// template's own).
std::span<const int> DetailLabelIds();
std::string EmptyDetailText(int controlId);
// What the detail date and time pickers show while nothing is shown.
inline constexpr char kNoDetailTime[] = "- - -";

// Enabled and checked states of the type controls in one step-test phase.
struct TypeControls {
    std::array<bool, 5> enabled;  // single, pre-load, main load, post-load, last in step test
    std::array<bool, 4> checked;  // single, pre-load, main load, post-load
    bool uncheckLast;             // no step test: "Letzte Messung" starts unchecked
};
std::optional<TypeControls> TypeControlsOf(std::int32_t stepTestPhase);

// The ID field (the next number), the HMG-ID and the software version.
struct IdentityTexts {
    std::string nextId;
    std::string hmgId;
    std::string swVersion;
};
IdentityTexts IdentityOf(const CMeasurementMemory& memory);
std::string NextIdText(std::int32_t lastNumber);

// The device clock's fields for a time of the device.
std::optional<LocalDateTime> ClockFields(std::int64_t deviceNow);

// The port list's entry for port n, and the status shown when there is none.
std::string ComPortName(std::int32_t number);
inline constexpr char kNoComPorts[] = "Keine ComPorts.";

}  // namespace console
