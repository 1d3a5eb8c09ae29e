/*
 * Builds a fixed-size dialog from the About template and lets the button named IDOK accept it;
 * DoModal blocks until the dialog is closed and returns exec's result.
 */
#include "about_dlg.h"

#include <QPushButton>

#include "dialog_templates.h"

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
    res::BuildDialog(this, res::AboutDialogTemplate());
    setWindowIcon(res::LoadAppIcon());
    if (auto* ok = findChild<QPushButton*>(QStringLiteral("IDOK"))) {
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    }
}

CAboutDlg::~CAboutDlg() = default;

int CAboutDlg::DoModal() {
    return exec();
}
