// The memory commands ("Laden", "Speichern", "Speicher löschen") and the two
// identity fields that keep the memory's HMG-ID and software version.
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QTreeView>

#include <cerrno>
#include <string>

#include "dialog_semantics.h"
#include "form_values.h"
#include "memory_image.h"
#include "number_text.h"
#include "simulator_dlg.h"
#include "text_codec.h"

namespace {

// The edit holds at most this many characters of the version that are read.
constexpr qsizetype kVersionTextLimit = 254;

// The reason in German: the outcome's own text is English, for the command line.
QString ReasonText(const Outcome& outcome) {
    switch (outcome.kind) {
        case FailureKind::kFileTooShort:
            return QStringLiteral("Datei zu kurz");
        case FailureKind::kNotRegular:
            return QStringLiteral("keine gewöhnliche Datei");
        case FailureKind::kWriteStopped:
            return QStringLiteral("Schreibfehler");
        case FailureKind::kSystem:
            switch (outcome.sysErrno) {
                case ENOENT:
                    return QStringLiteral("Datei oder Ordner nicht vorhanden");
                case EACCES:
                case EPERM:
                    return QStringLiteral("keine Berechtigung");
                case ENOSPC:
                case EDQUOT:
                    return QStringLiteral("kein Platz mehr auf dem Datenträger");
                case EROFS:
                    return QStringLiteral("Datenträger nur lesbar");
                case EISDIR:
                    return QStringLiteral("ist ein Ordner");
                case ENOTDIR:
                    return QStringLiteral("ein Teil des Pfads ist kein Ordner");
                case ENAMETOOLONG:
                    return QStringLiteral("Name oder Pfad zu lang");
                default:
                    // The rare rest keeps the system's text, in the locale's encoding.
                    return QString::fromLocal8Bit(outcome.text.c_str());
            }
        default:
            break;
    }
    return QString::fromStdString(outcome.text);
}

}  // namespace

// The file list's dates in the window's German, whatever the system's locale
// (the file model writes them in the system's).
class GermanDates final : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override {
        constexpr int kDateColumn = 3;
        if (role == Qt::DisplayRole && index.column() == kDateColumn) {
            if (const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel())) {
                return QLocale().toString(files->lastModified(mapToSource(index)),
                                          QStringLiteral("dd.MM.yyyy HH:mm"));
            }
        }
        return QIdentityProxyModel::data(index, role);
    }
};

QString CSimulatorDlg::RunFileDialog(bool save) {
    QFileDialog dialog(this);
    dialog.setObjectName(save ? QStringLiteral("fileDialogSave")
                              : QStringLiteral("fileDialogLoad"));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // A typed name of a missing file reaches the load, as on the device's PC tools.
    dialog.setFileMode(QFileDialog::AnyFile);
    // The filter's entry reads "Nubeo Dat-Files", without the pattern after it.
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    dialog.setNameFilter(QStringLiteral("Nubeo Dat-Files (*.dat)"));
    dialog.setDefaultSuffix(QStringLiteral("dat"));
    dialog.setProxyModel(new GermanDates(&dialog));
    // The detail view's columns fit their German texts ("Verzeichnis", a date).
    if (auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        const QFontMetrics metrics = view->fontMetrics();
        const int margin = 4 * metrics.averageCharWidth();
        view->header()->resizeSection(
            2, metrics.horizontalAdvance(QStringLiteral("Verzeichnis")) + margin);
        view->header()->resizeSection(
            3, metrics.horizontalAdvance(QStringLiteral("00.00.0000 00:00")) + margin);
    }
    if (dialog.exec() != QDialog::Accepted) {
        return QString();
    }
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.front();
}

void CSimulatorDlg::OnBnClickedLoad() {
    const QString path = RunFileDialog(false);
    if (path.isEmpty()) {
        return;
    }
    const std::string localPath = QFile::encodeName(path).toStdString();
    const Outcome result = m_device.LoadImage(localPath, ChangeOrigin::kOperator);
    FillMeasurementList();
    if (result) {
        ClearDetails();  // the measurement they showed is gone with the old memory
    }
    UpdateMemoryView();
    if (!result) {
        // A failed load leaves the memory as it was; say so rather than stay silent.
        QMessageBox::warning(this, windowTitle(),
                             QStringLiteral("Die Datei \"%1\" konnte nicht geladen werden: %2.\n"
                                            "Der Speicher bleibt unverändert.")
                                 .arg(QDir::toNativeSeparators(path), ReasonText(result)));
    }
}

void CSimulatorDlg::OnBnClickedSave() {
    const QString path = RunFileDialog(true);
    if (path.isEmpty()) {
        return;
    }
    const std::string localPath = QFile::encodeName(path).toStdString();
    const Outcome result = m_device.SaveImage(localPath);
    if (!result) {
        QMessageBox::warning(this, windowTitle(),
                             QStringLiteral("Die Datei \"%1\" konnte nicht gespeichert werden: %2.")
                                 .arg(QDir::toNativeSeparators(path), ReasonText(result)));
    }
}

void CSimulatorDlg::OnBnClickedClearMemory() {
    m_device.ClearMemory(ChangeOrigin::kOperator);
    FillMeasurementList();
    UpdateMemoryView();
}

void CSimulatorDlg::OnEnChangeHmgId() {
    m_device.SetIdentity(textcodec::ToCp1252(dlg::GetWindowText(m_editHmgId)),
                         m_memory.m_nSwVersion, ChangeOrigin::kOperator);
}

void CSimulatorDlg::OnEnChangeSwVersion() {
    // While the text is no version (half typed, out of range) the PC keeps the
    // last one; adding a measurement then names the field.
    const QString text = dlg::GetWindowText(m_editSwVersion).left(kVersionTextLimit);
    if (const auto version = formvalue::SwVersion(textcodec::ToCp1252(text))) {
        m_device.SetIdentity(m_memory.m_strHmgId, *version, ChangeOrigin::kOperator);
    }
}
