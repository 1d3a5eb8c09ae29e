// The Qt side of the window resources: the application icon, the dialogs'
// font, and the builder that turns a template (dialog_resources.h) into Qt
// widgets placed by dialog units.
#pragma once

#include <QFont>
#include <QIcon>
#include <QRect>

#include <vector>

#include "dialog_resources.h"

class QDialog;
class QWidget;

namespace res {

// Icon 128, drawn at 16, 32 and 48 pixels.
QIcon LoadAppIcon();

// The dialogs' font: a sans serif at 8 points. The controls are placed by the
// font's own base units, so a narrower font narrows them alike and fits no
// more text; a text too long for its control needs a wider or wrapping control.
QFont DialogFont();

// The dialog base units of a Qt font.
DialogUnits DialogUnitsOf(const QFont& font);
QRect ToQRect(const PixelRect& rect);

// Creates every control of the template on the dialog, in tab order, sizes the
// dialog and sets its caption and font. Returns the widgets by row.
std::vector<QWidget*> BuildDialog(QDialog* dialog, const DialogTemplate& dialogTemplate);

}  // namespace res
