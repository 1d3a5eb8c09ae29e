/*
 * Asks Windows for an error code's message, trims its ending and appends the number, so the code
 * survives even without a message.
 */
#include "win32_error_text.h"

#include <windows.h>

std::string Win32ErrorText(unsigned long error) {
    char buffer[256] = {};
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                     buffer, sizeof buffer, nullptr);
    std::string text(buffer, n);
    // Messages usually end in ".\r\n", which would otherwise split the line before the number.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    // FormatMessageA returns 0 on failure, such as an unknown code, leaving text empty.
    if (text.empty()) {
        text = "error";
    }
    return text + " (" + std::to_string(error) + ")";
}
