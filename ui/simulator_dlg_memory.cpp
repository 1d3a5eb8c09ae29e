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

#include <string>

#include "dialog_semantics.h"
#include "file_messages.h"
#include "measurement_form.h"
#include "simulator_dlg.h"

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
    dialog.setNameFilter(QString::fromLatin1(console::kImageFilterName) + QStringLiteral(" (") +
                         QString::fromLatin1(console::kImagePattern) + QLatin1Char(')'));
    dialog.setDefaultSuffix(QString::fromLatin1(console::kImageSuffix));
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
                             QString::fromStdString(console::LoadFailedText(
                                 QDir::toNativeSeparators(path).toStdString(), result)));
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
                             QString::fromStdString(console::SaveFailedText(
                                 QDir::toNativeSeparators(path).toStdString(), result)));
    }
}

void CSimulatorDlg::OnBnClickedClearMemory() {
    m_device.ClearMemory(ChangeOrigin::kOperator);
    FillMeasurementList();
    UpdateMemoryView();
}

void CSimulatorDlg::OnEnChangeHmgId() {
    console::TakeHmgId(m_device, dlg::GetWindowText(m_editHmgId).toStdString());
}

void CSimulatorDlg::OnEnChangeSwVersion() {
    console::TakeSwVersion(m_device, dlg::GetWindowText(m_editSwVersion).toStdString());
}
