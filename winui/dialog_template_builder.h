// Turns a dialog template of the resource table into the in-memory extended
// dialog template that the dialog manager creates a dialog from, so that the
// Win32 window is laid out from the same table as every other window.
#pragma once

#include <cstdint>
#include <vector>

#include "dialog_resources.h"

namespace winui {

// The window styles of a control row, by kind and style bits; tab stops and
// groups come from its neighbours in the table (BuildDialogTemplate).
std::uint32_t ControlStyle(const res::ControlTemplate& control);
// The window class of a control: a predefined class's atom, or 0 with the
// class name in className.
std::uint16_t ControlClassAtom(res::ControlKind kind, const wchar_t** className);

// The template's bytes, DWORD-aligned as the dialog manager reads them: the
// header (caption, "MS Shell Dlg" 8 pt, modal frame, system menu, for the
// main dialog WS_EX_APPWINDOW) and one item per control in tab order. Texts
// are code page 1252 widened to UTF-16.
std::vector<std::uint8_t> BuildDialogTemplate(const res::DialogTemplate& dialogTemplate);

}  // namespace winui
