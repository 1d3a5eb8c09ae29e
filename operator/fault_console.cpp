/*
 * Translates between the operator window's fault panel and the device: choices and form fields go
 * in, German texts and table rows come out. FieldsOf decides which inputs apply to a kind, and
 * ArmFault follows the same answer when it turns the form into parameters, so the panel and the
 * request agree. ParseFault then checks the parameters before the device is asked to arm the
 * fault, and a failure at either step comes back as a message for the operator. Nothing is stored
 * here; the views are computed from the device at each call.
 */
#include "fault_console.h"

#include <charconv>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "cp1252.h"

namespace console {

namespace {

// The faults a test of a PC program needs most; the rarer ones are armed
// through the control channel or the command line.
constexpr Choice kKinds[] = {
    {"delay", "delay – Antwort verzögert"},        {"silence", "silence – Antwort bleibt aus"},
    {kCrcKind, "crc – falsche Prüfsumme"},         {"truncate", "truncate – Antwort abgeschnitten"},
    {kCableCutKind, "cable_cut – Kabel getrennt"},
};

// cable_cut comes and goes at the end of the list.
static_assert(std::string_view(kKinds[std::size(kKinds) - 1].value) == kCableCutKind);

// The first string goes to the parser as the "on" parameter and the second is the label.
// kDumpAnswer is also what ArmFault sends for a kind that offers no choice of answer.
constexpr Choice kAnswers[] = {
    {kDumpAnswer, "putmdata"},
    {"putddata", "putddata"},
    {"puthmgid", "puthmgid"},
    {"any", "jede Antwort"},
};

constexpr Choice kCrcModes[] = {
    {"flip", "flip – unterstes Bit gekippt"},
    {"zero", "zero – Prüfsumme 0"},
    {"swap", "swap – Bytes vertauscht"},
};

// Three significant digits with a point, whatever the locale.
std::string Significant3(double value) {
    char text[32];
    // Three digits in general format need far less than 32 characters even with an exponent, so
    // the error code is not looked at. 0.001234 becomes "0.00123" and 0.00001 becomes "1e-05".
    // to_chars writes no terminator, hence the string built from the end pointer.
    const auto result =
        std::to_chars(std::begin(text), std::end(text), value, std::chars_format::general, 3);
    return std::string(text, result.ptr);
}

// The parameters as armed, without the message (it has its own column).
std::string ParameterText(const FaultRequest& request) {
    std::string text;
    for (const auto& [key, value] : request.given) {
        if (key != "on") {
            text += (text.empty() ? "" : " ") + key + "=" + value;
        }
    }
    return text;
}

std::string OnText(const FaultRequest& request) {
    // Both conditions count: a cable fault that was given a message still shows that message.
    if (!request.onGiven && IsCableFault(request.kind)) {
        return "–";  // it acts on the line, not on a message
    }
    return request.on == "any" ? "jede" : request.on;
}

// The parser's reason names a parameter by its key, in English; the window
// names its own field in German. Keys the window does not send keep the text.
std::string ParseReason(const std::string& error) {
    // Splits "key: reason" at the first colon and blank. For instance "ms: expected a whole number
    // from 1 to 500" becomes "Dauer [ms]: Erlaubt sind ganze Zahlen von 1 bis 500." The tests
    // below depend on the parser's exact wording; if that changes, the operator gets only the
    // general sentence at the end.
    const std::size_t colon = error.find(": ");
    const std::string key = colon == std::string::npos ? std::string() : error.substr(0, colon);
    const std::string rest = colon == std::string::npos ? std::string() : error.substr(colon + 2);
    const char* field = key == "ms"      ? "Dauer [ms]"
                        : key == "after" ? "Nach [Bytes]"
                        : key == "on"    ? "Antwort"
                        : key == "mode"  ? "Prüfsumme"
                                         : nullptr;
    if (field == nullptr) {
        return error;
    }
    const std::string name = field;
    if (rest == "missing") {
        return name + ": Bitte einen Wert eingeben.";
    }
    constexpr std::string_view kWhole = "expected a whole number from ";
    if (rest.starts_with(kWhole)) {
        std::string range = rest.substr(kWhole.size());
        if (const std::size_t to = range.find(" to "); to != std::string::npos) {
            range.replace(to, 4, " bis ");
        }
        return name + ": Erlaubt sind ganze Zahlen von " + range + ".";
    }
    return name + ": Dieser Wert ist nicht erlaubt.";
}

// The device's refusals in German; an unforeseen one keeps its text.
std::string ArmReason(const Outcome& outcome) {
    // Tested before the failure kind, so that a full list is reported as such even if it came as
    // kInvalid; every other kInvalid is put down to the type of port.
    if (outcome.text.starts_with("too many faults armed")) {
        return "Es sind schon zu viele Fehler scharf geschaltet; bitte erst Fehler entfernen.";
    }
    if (outcome.kind == FailureKind::kInvalid) {
        return "Dieser Fehler wirkt nur an einem virtuellen ComPort oder einem ComPort im Netz.";
    }
    if (outcome.text == "the cable is already cut") {
        return "Das Kabel ist schon getrennt.";
    }
    if (outcome.text == "the cable is not laid") {
        return "Das Kabel ist nicht verlegt.";
    }
    return outcome.text;
}

std::string Trimmed(std::string_view text) {
    // Compares plain characters because std::isspace depends on the locale and is undefined for
    // negative char values, which UTF-8 bytes can be.
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

}  // namespace

FaultsInView DescribeFaultsInView(const DeviceSession& device, const std::string& caption,
                                  const std::string& virtualPortNote) {
    FaultsInView view;
    std::vector<std::string> parts;
    // Keeps the order of first appearance and drops repeats: two cuts give one "Kabel getrennt",
    // but slow lines with different baud rates are both listed.
    const auto add = [&parts](std::string part) {
        for (const std::string& seen : parts) {
            if (seen == part) {
                return;
            }
        }
        parts.push_back(std::move(part));
    };
    for (const DeviceSession::ArmedFault& acting : device.CableFaultsInForce()) {
        const FaultRequest& r = acting.request;
        switch (r.kind) {
            case FaultKind::kCableCut:
                view.cut = true;
                add("Kabel getrennt");
                break;
            case FaultKind::kSlowLine:
                add("Leitung langsam (" + std::to_string(r.baud) + " Baud)");
                break;
            // Every kind other than a cut or a slow line is shown as noise, so a new cable fault
            // needs its own case here.
            default:
                add("Rauschen (Bitfehlerrate " + Significant3(r.ber) + ")");
                break;
        }
    }
    if (const std::size_t armed = device.ArmedFaults().size(); armed > 0) {
        add(std::to_string(armed) + " Fehler scharf");
    }
    for (const std::string& part : parts) {
        view.faults += (view.faults.empty() ? "" : ", ") + part;
    }
    // With a cut and two armed faults, the caption is followed by " – Kabel getrennt, 2 Fehler
    // scharf".
    view.title = view.faults.empty() ? caption : caption + " – " + view.faults;
    // A cut hides the device's own status text, which is otherwise converted from code page 1252
    // to the UTF-8 used here.
    view.comStatus = view.cut ? "Kabel getrennt" : cp1252::ToUtf8(device.StatusText());
    view.virtualPortNote = view.cut ? "Kabel getrennt – " + virtualPortNote : virtualPortNote;
    return view;
}

std::span<const Choice> FaultKindChoices(bool withCable) {
    // Drops the last entry when there is no cable, which is why the assertion above pins cable_cut
    // to the end.
    return std::span<const Choice>(kKinds).first(std::size(kKinds) - (withCable ? 0 : 1));
}

std::span<const Choice> AnswerChoices() {
    return kAnswers;
}

std::span<const Choice> CrcModeChoices() {
    return kCrcModes;
}

FaultFields FieldsOf(const std::string& kind) {
    const bool cut = kind == kCableCutKind;
    FaultFields fields;
    fields.ms = kind == "delay" || cut;
    fields.mode = kind == kCrcKind;
    fields.after = kind == "truncate" || cut;
    // A kind not named here, such as silence, gets the answer field alone.
    fields.answer = kind != kCrcKind;
    if (cut) {
        fields.msHint = "0 oder leer: bis zum Entfernen";
        fields.afterHint = "0 oder leer: vor der Antwort";
    }
    return fields;
}

std::string CableOfferText(bool withCable) {
    return withCable ? "cable_cut ist am offenen ComPort möglich."
                     : "cable_cut gibt es nur an virtuellen ComPorts und im Netz.";
}

// Cable faults in force come before the armed ones. The id in each row is the one RemoveFault
// expects.
std::vector<FaultRow> FaultRows(const DeviceSession& device) {
    std::vector<FaultRow> rows;
    const auto add = [&rows](const DeviceSession::ArmedFault& armed, bool inForce) {
        FaultRow row;
        row.id = armed.id;
        row.inForce = inForce;
        row.kind = FaultKindName(armed.request.kind);
        if (inForce) {
            row.kind += " (wirkt)";
        }
        row.on = OnText(armed.request);
        row.parameters = ParameterText(armed.request);
        row.description = DescribeFault(armed.request);
        rows.push_back(std::move(row));
    };
    // A cable fault in force is listed until it ends: "Entfernen" ends it.
    for (const DeviceSession::ArmedFault& acting : device.CableFaultsInForce()) {
        add(acting, true);
    }
    for (const DeviceSession::ArmedFault& armed : device.ArmedFaults()) {
        add(armed, false);
    }
    return rows;
}

// Returns an empty string on success, otherwise the full message for the operator.
std::string ArmFault(DeviceSession& device, const FaultForm& form) {
    const FaultFields fields = FieldsOf(form.kind);
    // Only what the operator filled in is handed on; the parser supplies the
    // defaults and names what is missing, as it does for the command line.
    std::vector<std::pair<std::string, std::string>> params;
    params.emplace_back("on", fields.answer ? form.answer : std::string(kDumpAnswer));
    const auto given = [&params](const char* key, const std::string& text) {
        // A field holding only blanks counts as not filled in and is left out, whereas "on" and
        // "mode" are passed on as they stand, even if empty.
        if (std::string value = Trimmed(text); !value.empty()) {
            params.emplace_back(key, std::move(value));
        }
    };
    if (fields.ms) {
        given("ms", form.ms);
    }
    if (fields.mode) {
        params.emplace_back("mode", form.mode);
    }
    if (fields.after) {
        given("after", form.after);
    }
    constexpr char kNotArmed[] = "Der Fehler wurde nicht scharf geschaltet:\n";
    std::string error;
    std::optional<FaultRequest> request = ParseFault(form.kind, params, &error);
    if (!request) {
        return kNotArmed + ParseReason(error);
    }
    int id = 0;
    const Outcome armed = device.ArmFault(std::move(*request), &id);
    return armed ? std::string() : kNotArmed + ArmReason(armed);
}

bool RemoveFault(DeviceSession& device, int id) {
    // It may have acted meanwhile; either way it is gone afterwards.
    return device.ClearFault(id) || device.EndCableFault(id);
}

// A null pointer means there is no fault to report. With id 3 and the message putmdata the text
// reads "Zuletzt gewirkt: Nr. 3", then the kind, then "auf putmdata"; without a message it stops
// after the kind.
std::string LastFaultText(const FiredFault* fault) {
    if (fault == nullptr) {
        return "Zuletzt gewirkt: –";
    }
    std::string text = "Zuletzt gewirkt: Nr. " + std::to_string(fault->id) + " " +
                       FaultKindName(fault->request.kind);
    if (!fault->on.empty()) {
        text += " auf " + fault->on;
    }
    return text;
}

}  // namespace console
