/*
 * Turns an errno value into a failure that carries both the number and its readable text.
 */
#include "outcome.h"

#include <cstring>

Outcome Outcome::FromErrno(int error) {
    return Failure(FailureKind::kSystem, std::strerror(error), error);
}
