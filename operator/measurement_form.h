// The new-measurement form's meaning: its fields as the window opens, the
// status choices, and what the fields turn into when the operator adds a
// measurement, with the German refusal of a value the form does not take.
// Texts go in and out as UTF-8; the window only reads and writes its controls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "device_session.h"
#include "local_time.h"
#include "measurement.h"

namespace console {

inline constexpr int kStageLengthMin = 0;
inline constexpr int kStageLengthMax = 600;
inline constexpr int kStageLengthDefault = 180;

// The texts the form's fields hold when the window opens.
inline constexpr char kInitialId[] = "1";
inline constexpr char kInitialLactate[] = "2.0";
inline constexpr char kInitialTemperature[] = "22";
inline constexpr char kInitialHmgId[] = "0000102031";
inline constexpr char kInitialSwVersion[] = "1.06";

// The status combo's entries, by status value; MESSWERT is chosen at first.
std::span<const char* const> StatusChoices();
inline constexpr int kInitialStatus = MESSWERT;

// The form as the operator left it.
struct FormInput {
    // Checked type buttons: single, pre-load, main load, post-load.
    std::array<bool, 4> typeChecked{};
    int stageLength = kStageLengthDefault;
    bool lastInStepTest = false;
    int status = kInitialStatus;  // the combo's index
    std::string lactate;          // the edits' texts
    std::string temperature;
    std::string swVersion;
    bool manualTime = false;
    LocalDateTime manual;  // read when manualTime is set
};

// A value the form does not take: which field, and the whole message.
struct Refusal {
    enum class Field { kLactate, kTemperature, kSwVersion, kDateTime };
    Field field;
    std::string message;
};

// Turns the form into the measurement to add. A later checked type button
// overrides an earlier one; none checked keeps the measurement's type. The
// version field is only checked here (the identity takes it as it is typed);
// a version the device holds already (a loaded image's) passes as shown.
// A refused field leaves the measurement's values as they were; a refused
// manual time keeps the lactate and temperature already read.
std::optional<Refusal> ReadForm(const FormInput& form, std::int32_t heldSwVersion, std::int64_t now,
                                CMeasurement& measurement);

// The identity fields as the operator types them. The HMG-ID is taken as it
// stands; the version only while the text is one (half typed or out of range
// the PC keeps the last one; adding a measurement then names the field).
void TakeHmgId(DeviceSession& device, const std::string& text);
void TakeSwVersion(DeviceSession& device, const std::string& text);

// dd.MM.yyyy and HH:mm:ss, as the window's pickers show them.
std::string DateText(const LocalDateTime& local);
std::string TimeText(const LocalDateTime& local);

}  // namespace console
