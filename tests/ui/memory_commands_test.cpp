// "Laden", "Speichern" and the identity fields through the window: the file
// dialogs, the overwrite question, the messages of failed loads and saves.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLocale>
#include <QTemporaryDir>
#include <QTreeView>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "window_test_driver.h"

using uitest::AnswerFileDialog;
using uitest::AnswerMessageBox;
using uitest::Click;
using uitest::Entries;
using uitest::Type;

namespace {

// Yields a null array when the file cannot be opened, which compares equal to the content of an
// empty file. Tests that must tell the two apart also ask whether the file exists.
QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY and QCOMPARE leave just this helper, so after a failure the calling test is marked
// failed but runs on. The QFile destructor closes and flushes the file, so the window can read the
// full content afterwards.
void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

}  // namespace

// Qt Test calls init() and cleanup() around each test function and each data row, so a test starts
// with a new window and an empty folder and shares no state with the one before, apart from
// process-wide settings.
class MemoryCommandsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<uitest::WindowOnPty> w;
    std::unique_ptr<QTemporaryDir> dir;

    CSimulatorDlg& Dlg() { return *w->dlg; }

    // The empty script expects no modal, so a message box opened by the add shows up in
    // Unexpected() and fails the test.
    void Add() {
        uitest::ModalScript none({});
        Click(w->Button("IDC_1001"));
        QVERIFY(none.Unexpected().isEmpty());
    }

    // Runs a button with a script for the modals it opens; every step must be used.
    void Run(const char* button, std::vector<uitest::ModalScript::Step> steps) {
        // The script has to exist before the click: the modals run their own event loops inside
        // it, and Done() is asked as soon as the click returns.
        uitest::ModalScript script(std::move(steps));
        Click(w->Button(button));
        QVERIFY(script.Done());
        QVERIFY2(script.Unexpected().isEmpty(), qPrintable(script.Unexpected().join('\n')));
    }

private slots:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        w = std::make_unique<uitest::WindowOnPty>();
    }
    void cleanup() {
        // The window goes before the folder, the reverse of init(), so the folder outlives the
        // window that worked in it.
        w.reset();
        dir.reset();
    }

    // Saves two measurements and an identity, changes all of it in the window and loads the file
    // again, so the values at the end have to come from the image.
    void saveThenLoadThroughTheButtons() {
        CSimulatorDlg& d = Dlg();
        Add();
        Add();
        Type(d.m_editSwVersion, "1.15");

        // Makes the check that runs while the dialog is open. The inner lambda copies mode,
        // because the parameter is gone by the time the check is called.
        auto dialogIs = [](QFileDialog::AcceptMode mode) {
            return [mode](QFileDialog* dialog) {
                QCOMPARE(dialog->acceptMode(), mode);
                // AnyFile is expected for loading too. An ExistingFile dialog would refuse a name
                // that is not there, and the "load missing file" row could not get past it to the
                // program's own message.
                QCOMPARE(dialog->fileMode(), QFileDialog::AnyFile);
                QCOMPARE(dialog->nameFilters(), QStringList("Nubeo Dat-Files (*.dat)"));
                QCOMPARE(dialog->defaultSuffix(), QString("dat"));
                // fileTypeCombo is the object name inside Qt's own dialog widget; a native system
                // dialog would have no such child. The combo shows the filter name without its
                // "(*.dat)" pattern.
                auto* filter = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
                QVERIFY(filter != nullptr);
                QCOMPARE(filter->count(), 1);
                QCOMPARE(filter->currentText(), QString("Nubeo Dat-Files"));
            };
        };
        // A name without extension gets ".dat".
        Run("IDC_1017", {AnswerFileDialog("fileDialogSave", dir->filePath("image"),
                                          dialogIs(QFileDialog::AcceptSave))});
        const QByteArray image = ReadFile(dir->filePath("image.dat"));
        // The last field, the four-byte version, starts at 3519, and 3519 + 4 = 3523.
        QCOMPARE(image.size(), 3523);
        // Ten characters and a closing zero. The explicit length keeps that zero, as QByteArray
        // would otherwise stop in front of it.
        QCOMPARE(image.mid(3508, 11), QByteArray("0000102031\0", 11));
        // Version 1.15 is stored as 115 hundredths, low byte first: 0x73 = 7 * 16 + 3 = 115.
        QCOMPARE(image.mid(3519, 4), QByteArray("\x73\0\0\0", 4));  // 115

        // The clear leaves the identity fields alone, so they are overwritten by hand; otherwise
        // the old values could pass for loaded ones.
        Click(w->Button("IDC_1000"));
        Type(d.m_editHmgId, "1");
        Type(d.m_editSwVersion, "9");
        QCOMPARE(d.m_listMeasurements->count(), 0);

        // The open dialog appends ".dat" to a bare name as well.
        Run("IDC_1016", {AnswerFileDialog("fileDialogLoad", dir->filePath("image"),
                                          dialogIs(QFileDialog::AcceptOpen))});
        QCOMPARE(Entries(d.m_listMeasurements), QStringList({"1", "2"}));
        QCOMPARE(dlg::GetCurSel(d.m_listMeasurements), -1);
        // The next number follows the last stored one: 2 + 1 = 3.
        QCOMPARE(d.m_editId->text(), QString("3"));
        QCOMPARE(d.m_editHmgId->text(), QString("0000102031"));
        QCOMPARE(d.m_editSwVersion->text(), QString("1.15"));
        // The load has to reach the memory as well as the edit fields.
        QCOMPARE(d.m_memory.m_nSwVersion, 115);
        QCOMPARE(d.m_memory.m_strHmgId, std::string("0000102031"));
    }

    void cancelChangesNothing() {
        CSimulatorDlg& d = Dlg();
        Add();
        Run("IDC_1016", {uitest::CancelFileDialog("fileDialogLoad")});
        Run("IDC_1017", {uitest::CancelFileDialog("fileDialogSave")});
        QCOMPARE(Entries(d.m_listMeasurements), QStringList({"1"}));
        QCOMPARE(d.m_editId->text(), QString("2"));
        // Hidden files count too, so a temporary file left behind by the cancelled save would be
        // noticed.
        QCOMPARE(QDir(dir->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    void saveAsksBeforeReplacingAFile() {
        const QString path = dir->filePath("old.dat");
        WriteFile(path, "old");
        QString question;
        // After "No" the save dialog wants an answer once more, hence the third step that cancels
        // it. The old three bytes must still be there.
        Run("IDC_1017",
            {AnswerFileDialog("fileDialogSave", path), AnswerMessageBox(&question, QMessageBox::No),
             uitest::CancelFileDialog("fileDialogSave")});
        QVERIFY2(question.contains("old.dat"), qPrintable(question));
        QCOMPARE(ReadFile(path), QByteArray("old"));

        Run("IDC_1017", {AnswerFileDialog("fileDialogSave", path),
                         AnswerMessageBox(nullptr, QMessageBox::Yes)});
        QCOMPARE(ReadFile(path).size(), 3523);
    }

    void failuresAreReported_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("name");        // under the test folder
        QTest::addColumn<QByteArray>("content");  // of the file before; null: none
        QTest::addColumn<QString>("reason");

        // The common system reasons in German, not the system's English.
        const QString missing = QString::fromUtf8("Datei oder Ordner nicht vorhanden");
        QTest::newRow("load missing file") << "IDC_1016"
                                           << "missing.dat" << QByteArray() << missing;
        // 3499 bytes end one byte before offset 3500, where the step-test phase is stored behind
        // the measurement records.
        QTest::newRow("load short file")
            << "IDC_1016"
            << "short.dat" << QByteArray(3499, '\1') << "Datei zu kurz";
        QTest::newRow("save into missing folder")
            << "IDC_1017"
            << "no/such/folder/new.dat" << QByteArray() << missing;
    }

    void failuresAreReported() {
        QFETCH(QString, button);
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);

        CSimulatorDlg& d = Dlg();
        Add();
        Type(d.m_editHmgId, "42");
        const QString path = dir->filePath(name);
        // The test is for null and not for empty, so a row could also ask for an existing file of
        // zero length.
        if (!content.isNull()) {
            WriteFile(path, content);
        }
        const bool load = button == "IDC_1016";
        QString message;
        // The temporary from toLatin1() lives until the whole call is over, so the pointer stays
        // valid throughout Run().
        Run(button.toLatin1().constData(),
            {AnswerFileDialog(load ? "fileDialogLoad" : "fileDialogSave", path),
             AnswerMessageBox(&message)});
        QVERIFY2(message.contains(path), qPrintable(message));
        QVERIFY2(message.contains(reason), qPrintable(message));

        // The memory, the view and any file stay as they were.
        QCOMPARE(Entries(d.m_listMeasurements), QStringList({"1"}));
        QCOMPARE(d.m_editId->text(), QString("2"));
        QCOMPARE(d.m_memory.m_strHmgId, std::string("42"));
        QCOMPARE(d.m_editHmgId->text(), QString("42"));
        QCOMPARE(ReadFile(path), content.isNull() ? QByteArray() : content);
        // ReadFile() gives the same result for a missing and an empty file, so a failed save that
        // left an empty file behind is caught here.
        QCOMPARE(QFileInfo::exists(path), !content.isNull());
    }

    // The detail view of the file dialog writes its dates in German even on a
    // machine with another locale, and its type column shows "Verzeichnis" whole.
    void fileDialogInGerman() {
        // The default locale belongs to the whole process and is not put back here, so the test
        // functions that run later keep it.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));  // as the program does
        QVERIFY(QDir(dir->path()).mkdir("folder"));
        WriteFile(dir->filePath("a.dat"), QByteArray("x"));
        QString date;
        int typeWidth = 0;
        int typeNeeds = 0;
        Run("IDC_1016", {AnswerFileDialog("fileDialogLoad", QString(), [&](QFileDialog* dialog) {
                dialog->setDirectory(dir->path());
                auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
                QVERIFY(view != nullptr);
                QAbstractItemModel* model = view->model();
                // Qt's file system model reads a folder in the background, so the rows for the
                // subfolder and a.dat may arrive after setDirectory() has returned.
                QTRY_VERIFY(model->rowCount(view->rootIndex()) >= 2);
                for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
                    if (model->index(row, 0, view->rootIndex()).data().toString() == "a.dat") {
                        // Qt's file system model has name, size, type and modification date in
                        // columns 0 to 3. If a.dat were not found, date would stay empty and the
                        // comparison below would fail.
                        date = model->index(row, 3, view->rootIndex()).data().toString();
                    }
                }
                typeWidth = view->header()->sectionSize(2);
                typeNeeds = view->fontMetrics().horizontalAdvance(QStringLiteral("Verzeichnis"));
            })});
        const QDateTime modified = QFileInfo(dir->filePath("a.dat")).lastModified();
        QCOMPARE(date, modified.toString(QStringLiteral("dd.MM.yyyy HH:mm")));
        // Strictly wider than the text, since a cell also needs some room for its margins.
        QVERIFY2(typeWidth > typeNeeds,
                 qPrintable(QStringLiteral("%1 <= %2").arg(typeWidth).arg(typeNeeds)));
    }

    // The refusal reads in German here; the same outcome reads in English on the command line.
    void loadOfAFifoIsRefusedAtOnceInGerman() {
        CSimulatorDlg& d = Dlg();
        Add();
        const QString path = dir->filePath("pipe.dat");
        // Opening a FIFO for reading normally blocks until a writer appears, and there is none
        // here. A load that simply opened the path would hang instead of failing.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        QString message;
        Run("IDC_1016", {AnswerFileDialog("fileDialogLoad", path), AnswerMessageBox(&message)});
        QVERIFY2(message.contains(path), qPrintable(message));
        QVERIFY2(message.contains("keine gewöhnliche Datei"), qPrintable(message));
        QCOMPARE(Entries(d.m_listMeasurements), QStringList({"1"}));
    }

    void identityFieldsReachThePc() {
        CSimulatorDlg& d = Dlg();
        Type(d.m_editHmgId, "123456789012");
        QCOMPARE(d.m_memory.m_strHmgId, std::string("123456789012"));  // stored whole
        Type(d.m_editSwVersion, "1,07");
        QCOMPARE(d.m_memory.m_nSwVersion, 107);  // the decimal comma counts as a point
        // Further decimals are cut off and not rounded: 1.159 gives 115, where rounding would give
        // 116.
        Type(d.m_editSwVersion, "1.159");
        QCOMPARE(d.m_memory.m_nSwVersion, 115);
        Add();
        // The add writes the stored value back into the field, so the typed 1.159 now reads 1.15.
        QCOMPARE(d.m_editSwVersion->text(), QString("1.15"));
        QCOMPARE(d.m_memory.m_strHmgId, std::string("123456789012"));
        // The add has sent its own eight characters. They have to be read first, or they would
        // stand in front of the answer checked below.
        QCOMPARE(w->peer.ReadString(8), std::string("menotify"));

        QVERIFY(w->peer.Write(std::string("gethmgid")));
        // 21 characters: 8 for "puthmgid", 10 for the ID and 3 for the version. Of the twelve
        // stored ID characters the last two are left out.
        const auto answer = w->ReadAnswer(21);
        QCOMPARE(std::string(answer.begin(), answer.end()), std::string("puthmgid1234567890115"));
    }
};

HMG_WINDOW_TEST_MAIN(MemoryCommandsTest)
#include "memory_commands_test.moc"
