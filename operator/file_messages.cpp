/*
 * Turns a failed load or save into German text. ReasonText picks the reason by failure kind and,
 * for a system failure, by errno; LoadFailedText and SaveFailedText put the path and that reason
 * into their sentence, so a reason added there reaches both.
 */
#include "file_messages.h"

#include <cerrno>

namespace console {

std::string ReasonText(const Outcome& outcome) {
    switch (outcome.kind) {
        case FailureKind::kFileTooShort:
            return "Datei zu kurz";
        case FailureKind::kNotRegular:
            return "keine gewöhnliche Datei";
        case FailureKind::kWriteStopped:
            return "Schreibfehler";
        case FailureKind::kSystem:
            switch (outcome.sysErrno) {
                case ENOENT:
                    return "Datei oder Ordner nicht vorhanden";
                case EACCES:
                case EPERM:
                    return "keine Berechtigung";
                // A full disk and an exhausted quota share one text. EDQUOT is not defined on
                // every platform, hence the guard around its label.
                case ENOSPC:
#ifdef EDQUOT
                case EDQUOT:
#endif
                    return "kein Platz mehr auf dem Datenträger";
                case EROFS:
                    return "Datenträger nur lesbar";
                case EISDIR:
                    return "ist ein Ordner";
                case ENOTDIR:
                    return "ein Teil des Pfads ist kein Ordner";
                case ENAMETOOLONG:
                    return "Name oder Pfad zu lang";
                default:
                    break;
            }
            break;
        default:
            break;
    }
    // Both defaults end here: the inner one leaves only the errno switch, and the break behind it
    // leaves the outer.
    return outcome.text;
}

std::string LoadFailedText(const std::string& path, const Outcome& outcome) {
    return "Die Datei \"" + path + "\" konnte nicht geladen werden: " + ReasonText(outcome) +
           ".\nDer Speicher bleibt unverändert.";
}

std::string SaveFailedText(const std::string& path, const Outcome& outcome) {
    return "Die Datei \"" + path + "\" konnte nicht gespeichert werden: " + ReasonText(outcome) +
           ".";
}

}  // namespace console
