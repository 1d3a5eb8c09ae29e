/*
 * Translates the measurement memory into the texts and control states the window shows.
 * MeasurementListRows and MeasurementAtRow walk the slots in the same order with the same filter,
 * which ties a list row to its measurement; DetailsOf then formats the one chosen. The other
 * functions serve the identity fields, the type buttons, the clock and the port list. Nothing is
 * cached here, so a caller asks again after the memory has changed.
 */
#include "memory_view.h"

#include "cp1252.h"
#include "dialog_resources.h"
#include "number_text.h"

namespace console {

namespace {

const char* TestTypeText(std::uint8_t type) {
    static constexpr std::array<const char*, 4> kTexts = {"Einzelmessung", "Vorbelastung",
                                                          "Hauptbelastung", "Nachbelastung"};
    return type < kTexts.size() ? kTexts[type] : nullptr;
}

const char* StatusText(std::uint8_t status) {
    // Indexed by status value like the form's StatusChoices, but with the wording for the details;
    // a new status needs an entry in both tables. A value past the end gives nullptr.
    static constexpr std::array<const char*, 8> kTexts = {"Empty",
                                                          "Messwert",
                                                          "Messwert + gestoppte Stufendauer",
                                                          "ungenutzt",
                                                          "ungenutzt",
                                                          "ungenutzt",
                                                          "Messwert zu hoch",
                                                          "Messwert zu niedrig"};
    return status < kTexts.size() ? kTexts[status] : nullptr;
}

// One row per step-test phase, with the columns in the order of TypeControls. Going down, the
// earlier types drop out: row 2 disables single and pre-load and checks main load. Row 0, without
// a step test, is the only one that disables and unchecks the last-measurement box.
constexpr std::array<TypeControls, 4> kPhaseControls = {{
    {{true, true, true, true, false}, {true, false, false, false}, true},
    {{false, true, true, true, true}, {false, true, false, false}, false},
    {{false, false, true, true, true}, {false, false, true, false}, false},
    {{false, false, false, true, true}, {false, false, false, true}, false},
}};

// The time has no entry, as pickers show it and fall back to kNoDetailTime.
constexpr int kDetailLabels[] = {
    res::IDC_DETAIL_ID,          res::IDC_DETAIL_STAGE_LENGTH, res::IDC_DETAIL_LACTATE,
    res::IDC_DETAIL_TEMPERATURE, res::IDC_DETAIL_TYPE,         res::IDC_DETAIL_LAST,
    res::IDC_DETAIL_STATUS,      res::IDC_DETAIL_FIRST,
};

}  // namespace

std::vector<std::string> MeasurementListRows(const CMeasurementMemory& memory) {
    std::vector<std::string> rows;
    for (int position = 0; position < MEMORY_SLOTS; ++position) {
        const CMeasurement& slot = memory.SlotAt(position);
        // This filter must stay the same as in MeasurementAtRow, or a row would open another
        // measurement.
        if (slot.m_nStatus != LEER) {
            rows.push_back(std::to_string(slot.m_nNumber));
        }
    }
    return rows;
}

const CMeasurement* MeasurementAtRow(const CMeasurementMemory& memory, int row) {
    int stored = 0;
    for (int position = 0; position < MEMORY_SLOTS; ++position) {
        const CMeasurement& slot = memory.SlotAt(position);
        // The count rises only on stored slots. With slots 0 and 2 stored and slot 1 empty, row 1
        // passes slot 0 (count 0), skips slot 1 and returns slot 2 (count 1). A negative row
        // matches nothing and ends in nullptr.
        if (slot.m_nStatus != LEER && stored++ == row) {
            return &slot;
        }
    }
    return nullptr;
}

MeasurementDetails DetailsOf(const CMeasurement& m) {
    MeasurementDetails details;
    details.id = std::to_string(m.m_nNumber);
    details.first = m.m_bFirstMeasurement != 0 ? "Erste Messung" : "";
    details.last = m.m_bLastMeasurement != 0 ? "Letzte Messung" : "";
    // Type 4 or status 8 lies past its table and leaves the optional unset, which differs from the
    // empty text that first and last can hold.
    if (const char* type = TestTypeText(m.m_nTestType)) {
        details.type = type;
    }
    details.stageLength = numtext::FormatStageLength(m.m_nStageLength);
    // This formatter delivers cp1252, so its text needs the conversion that the other number texts
    // do without.
    details.temperature = cp1252::ToUtf8(numtext::FormatTemperatureCp1252(m.m_nTemperature));
    details.lactate = numtext::FormatLactate(m.m_nLactate);
    if (const char* status = StatusText(m.m_nStatus)) {
        details.status = status;
    }
    details.time = ToLocal(m.m_time);
    return details;
}

std::span<const int> DetailLabelIds() {
    return kDetailLabels;
}

std::string EmptyDetailText(int controlId) {
    const res::ControlTemplate* label = res::FindControl(res::MainDialogTemplate(), controlId);
    return label != nullptr ? label->text : "";
}

std::optional<TypeControls> TypeControlsOf(std::int32_t stepTestPhase) {
    // Tested while still signed: -1 cast to size_t would become a huge index.
    if (stepTestPhase < 0 || stepTestPhase >= static_cast<std::int32_t>(kPhaseControls.size())) {
        return std::nullopt;
    }
    return kPhaseControls[static_cast<std::size_t>(stepTestPhase)];
}

IdentityTexts IdentityOf(const CMeasurementMemory& memory) {
    return IdentityTexts{NextIdText(memory.m_nLastNumber), cp1252::ToUtf8(memory.m_strHmgId),
                         numtext::FormatVersion(memory.m_nSwVersion)};
}

std::string NextIdText(std::int32_t lastNumber) {
    // Takes the number from NextMeasurementNumber instead of adding one here, so any rule it has
    // for the end of the range shows in the field as well.
    return std::to_string(NextMeasurementNumber(lastNumber));
}

std::optional<LocalDateTime> ClockFields(std::int64_t deviceNow) {
    return ToLocal(deviceNow);
}

std::string ComPortName(std::int32_t number) {
    return "COM" + std::to_string(number);
}

}  // namespace console
