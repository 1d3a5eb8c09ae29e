// The memory commands ("Laden", "Speichern", "Speicher löschen") and the two
// identity fields that keep the memory's HMG-ID and software version.
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dialog_semantics.h"
#include "memory_image.h"
#include "number_text.h"
#include "simulator_dlg.h"
#include "text_codec.h"

namespace {

// The edit holds at most this many characters of the version that are read.
constexpr qsizetype kVersionTextLimit = 254;

QString ErrnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Why a load that failed did fail. The memory does not say, so ask the file
// system; errno from the load itself is the last resort.
QString LoadFailureReason(const std::string& path, int loadErrno) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return ErrnoText(errno);
    }
    if (S_ISDIR(info.st_mode)) {
        return ErrnoText(EISDIR);
    }
    if (::access(path.c_str(), R_OK) != 0) {
        return ErrnoText(errno);
    }
    if (S_ISREG(info.st_mode) && info.st_size < static_cast<off_t>(MEMORY_BLOCK_SIZE)) {
        return QStringLiteral("Datei zu kurz");
    }
    return loadErrno != 0 ? ErrnoText(loadErrno) : QStringLiteral("Lesefehler");
}

QString SaveFailureReason(const std::string& path, int saveErrno) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            return ErrnoText(EISDIR);
        }
        if (!S_ISREG(info.st_mode)) {
            return QStringLiteral("keine gewöhnliche Datei");
        }
        if (::access(path.c_str(), W_OK) != 0) {
            return ErrnoText(errno);
        }
    } else {
        const QByteArray dir = QFile::encodeName(
            QFileInfo(QFile::decodeName(QByteArray::fromStdString(path))).absolutePath());
        if (::access(dir.constData(), W_OK | X_OK) != 0) {
            return ErrnoText(errno);
        }
    }
    return saveErrno != 0 ? ErrnoText(saveErrno) : QStringLiteral("Schreibfehler");
}

}  // namespace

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
    errno = 0;
    const int result = m_memory.Load(localPath);
    const int loadErrno = errno;
    FillMeasurementList();
    UpdateMemoryView();
    if (result != 0) {
        // A failed load leaves the memory as it was; say so rather than stay silent.
        QMessageBox::warning(
            this, windowTitle(),
            QStringLiteral("Die Datei \"%1\" konnte nicht geladen werden: %2.\n"
                           "Der Speicher bleibt unverändert.")
                .arg(QDir::toNativeSeparators(path), LoadFailureReason(localPath, loadErrno)));
    }
}

void CSimulatorDlg::OnBnClickedSave() {
    const QString path = RunFileDialog(true);
    if (path.isEmpty()) {
        return;
    }
    const std::string localPath = QFile::encodeName(path).toStdString();
    errno = 0;
    const int result = m_memory.Save(localPath);
    const int saveErrno = errno;
    if (result != 0) {
        QMessageBox::warning(
            this, windowTitle(),
            QStringLiteral("Die Datei \"%1\" konnte nicht gespeichert werden: %2.")
                .arg(QDir::toNativeSeparators(path), SaveFailureReason(localPath, saveErrno)));
    }
}

void CSimulatorDlg::OnBnClickedClearMemory() {
    m_memory.Clear();
    FillMeasurementList();
    UpdateMemoryView();
}

void CSimulatorDlg::OnEnChangeHmgId() {
    m_memory.m_strHmgId = textcodec::ToCp1252(dlg::GetWindowText(m_editHmgId));
}

void CSimulatorDlg::OnEnChangeSwVersion() {
    const QString text = dlg::GetWindowText(m_editSwVersion).left(kVersionTextLimit);
    m_memory.m_nSwVersion = ParseVersionText(textcodec::ToCp1252(text));
}
