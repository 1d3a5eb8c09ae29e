/*
 * Turns the new-measurement form into a CMeasurement and passes the identity fields on to the
 * device. ReadForm copies the choices, parses the text fields through formvalue and stops at the
 * first refusal, whose message names the field and its allowed values. TakeHmgId and TakeSwVersion
 * act apart from it, on the device session instead of a measurement. Edit texts arrive as UTF-8
 * and are converted to cp1252 bytes before they are parsed or stored.
 */
#include "measurement_form.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "cp1252.h"
#include "dialog_resources.h"
#include "form_values.h"
#include "number_text.h"

namespace console {

namespace {

// The order is fixed by the status numbers: ReadForm stores the combo's index as m_nStatus without
// a lookup.
constexpr const char* kStatusChoices[] = {
    "LEER",          "MESSWERT",           "MESSWERT+STOP",
    "DIAG_HARDWARE", "DIAG_CONNECTORTEST", "DIAG_SENSORTEST",
    "ERR_HIGH_VAL",  "ERR_LOW_VAL",
};

// The edit's text as the device's 8-bit fields take it.
std::string Bytes(const std::string& utf8) {
    std::string bytes;
    cp1252::FromUtf8(utf8, bytes);
    return bytes;
}

// Names the field by its caption and the text it holds, and says what it takes.
Refusal RefuseField(Refusal::Field field, int controlId, const std::string& text,
                    const char* allowed) {
    // The caption is the accessible name in the main dialog's template; an id without a control
    // there leaves it empty.
    const res::ControlTemplate* edit = res::FindControl(res::MainDialogTemplate(), controlId);
    return Refusal{field, std::string(edit != nullptr ? edit->accessibleName : "") + ": \"" + text +
                              "\" kann nicht gespeichert werden.\n" + allowed};
}

}  // namespace

std::span<const char* const> StatusChoices() {
    return kStatusChoices;
}

std::optional<Refusal> ReadForm(const FormInput& form, std::int32_t heldSwVersion, std::int64_t now,
                                CMeasurement& measurement) {
    // Parallel to FormInput::typeChecked. With buttons 0 and 2 checked the loop ends on
    // TEST_MAINLOAD.
    constexpr TestType kTypes[] = {TEST_SINGLE, TEST_PRELOAD, TEST_MAINLOAD, TEST_POSTLOAD};
    for (std::size_t i = 0; i < form.typeChecked.size(); ++i) {
        if (form.typeChecked[i]) {
            measurement.m_nTestType = kTypes[i];
        }
    }
    // Type, stage length, last flag and status are written before the first check, so they hold
    // the form's values even when a field below is refused.
    measurement.m_nStageLength = static_cast<std::uint16_t>(form.stageLength);
    measurement.m_bLastMeasurement = form.lastInStepTest ? 1 : 0;
    measurement.m_nStatus = static_cast<std::uint8_t>(form.status);
    const std::optional<std::uint16_t> lactate = formvalue::LactateTenths(Bytes(form.lactate));
    if (!lactate) {
        return RefuseField(Refusal::Field::kLactate, res::IDC_VALUE, form.lactate,
                           "Erlaubt sind Zahlen von 0 bis 6553,5, zum Beispiel 2,5.");
    }
    const std::optional<std::uint8_t> temperature = formvalue::Temperature(Bytes(form.temperature));
    if (!temperature) {
        return RefuseField(Refusal::Field::kTemperature, res::IDC_TEMPERATURE, form.temperature,
                           "Erlaubt sind ganze Zahlen von 0 bis 255.");
    }
    // The held version is compared as displayed text, so outside the accepted range only its exact
    // spelling passes. The parsed version is dropped here, since the measurement does not carry
    // it.
    if (!formvalue::SwVersion(Bytes(form.swVersion)) &&
        form.swVersion != numtext::FormatVersion(heldSwVersion)) {
        return RefuseField(Refusal::Field::kSwVersion, res::IDC_SW_VERSION, form.swVersion,
                           "Erlaubt sind Versionen von 0,00 bis 9,99, zum Beispiel 1,06.");
    }
    // Stored only after all three text fields have passed: a refused temperature or version leaves
    // the old lactate too.
    measurement.m_nLactate = *lactate;
    measurement.m_nTemperature = *temperature;
    std::int64_t time = now;
    if (form.manualTime) {
        const std::optional<std::int64_t> t = FromLocal(form.manual);
        if (!t) {
            return Refusal{Refusal::Field::kDateTime,
                           "Datum und Zeit " + DateText(form.manual) + " " + TimeText(form.manual) +
                               " können nicht gespeichert werden.\n"
                               "Erlaubt sind Zeitpunkte vom 01.01.1970 bis zum 31.12.3000."};
        }
        time = *t;
    }
    measurement.m_time = time;
    return std::nullopt;
}

void TakeHmgId(DeviceSession& device, const std::string& text) {
    // SetIdentity takes ID and version together, so the one not being edited is handed back from
    // the device's memory.
    device.SetIdentity(Bytes(text), device.Memory().m_nSwVersion, ChangeOrigin::kOperator);
}

void TakeSwVersion(DeviceSession& device, const std::string& text) {
    // At most this many characters of the field are read.
    constexpr std::size_t kVersionTextLimit = 254;
    std::string bytes = Bytes(text);
    // Cut after the conversion, when each character is one byte, so the limit counts characters
    // and splits none. The minimum keeps resize from padding a shorter text with zero bytes.
    bytes.resize(std::min(bytes.size(), kVersionTextLimit));
    if (const auto version = formvalue::SwVersion(bytes)) {
        device.SetIdentity(device.Memory().m_strHmgId, *version, ChangeOrigin::kOperator);
    }
}

std::string DateText(const LocalDateTime& local) {
    // Day 5, month 3, year 2024 gives "05.03.2024".
    char text[32];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d", local.day, local.month, local.year);
    return text;
}

std::string TimeText(const LocalDateTime& local) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.hour, local.minute, local.second);
    return text;
}

}  // namespace console
