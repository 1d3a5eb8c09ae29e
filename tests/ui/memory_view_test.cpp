// The memory view: the list of stored numbers, the details of the selected
// measurement and the type controls that follow the step-test phase, after
// adds, after loading an image and after a clear.
#include <QAccessible>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

#include <array>
#include <memory>

#include "window_test_driver.h"

using uitest::Click;
using uitest::Entries;
using uitest::SelectRow;
using uitest::Type;

namespace {

// What the details must show for one row, units and leading zeros included. The temperature is a
// QString because its degree sign is converted from UTF-8.
struct Details {
    const char* id;
    const char* first;
    const char* last;
    const char* type;
    const char* stageLength;
    QString temperature;
    const char* lactate;
    const char* status;
    QDate date;
    QTime time;
};

// A record of an image file, written as the device writes it.
struct ImageRecord {
    // slot is the 14-byte place in the image and number the ID written into it. They are
    // independent, so a test can leave slots empty. lactate counts tenths of mmol/l, stageLength
    // seconds.
    int slot, number, stageLength, status, type, first, last, lactate, temperature;
    int year, month, day, hour, minute, second;  // local time
};

// Puts the tens into the upper four bits and the ones into the lower: 59 becomes 0x59. Holds for 0
// to 99.
std::uint8_t ToBcd(int v) {
    return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10));
}

// Builds an image byte by byte, independent of the program's own save code. Records start at 0,
// the phase is at 3500, the last number at 3504, the ID at 3508 and the version at 3519. Bytes not
// written stay zero, which marks a slot as empty. hmgId may have at most 11 bytes, or it runs into
// the version.
QByteArray MakeImage(const std::vector<ImageRecord>& records, std::int32_t phase,
                     std::int32_t lastNumber, const QByteArray& hmgId, std::int32_t version) {
    QByteArray image(3523, '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(image.data());
    // Low byte first, whatever the byte order of the machine: 65535 becomes FF FF 00 00. The shift
    // works on the unsigned value, so a negative number keeps its bit pattern.
    auto put32 = [bytes](int at, std::int32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
        }
    };
    for (const ImageRecord& r : records) {
        std::uint8_t* p = bytes + 14 * r.slot;
        p[0] = static_cast<std::uint8_t>(r.number);
        p[1] = static_cast<std::uint8_t>(r.number >> 8);
        p[2] = static_cast<std::uint8_t>(r.stageLength);
        p[3] = static_cast<std::uint8_t>(r.stageLength >> 8);
        // One byte holds four values: status in bits 0 to 3, type in bits 4 and 5, the first flag
        // in bit 6 and the last flag in bit 7. Status 9, type 1, first 1, last 0 gives 9 + 16 + 64
        // = 89. A larger status or type would spill into its neighbour.
        p[4] = static_cast<std::uint8_t>(r.status | r.type << 4 | r.first << 6 | r.last << 7);
        p[5] = static_cast<std::uint8_t>(r.lactate);
        p[6] = static_cast<std::uint8_t>(r.lactate >> 8);
        p[7] = static_cast<std::uint8_t>(r.temperature);
        // Seconds come first and the year last, counted from 2000, so the two BCD digits cover
        // 2000 to 2099.
        const int fields[6] = {r.second, r.minute, r.hour, r.day, r.month, r.year - 2000};
        for (int i = 0; i < 6; ++i) {
            p[8 + i] = ToBcd(fields[i]);
        }
    }
    put32(3500, phase);
    put32(3504, lastNumber);
    // The replaced stretch is as long as hmgId, so the image keeps its size and the pointer inside
    // put32 stays valid for the version written next.
    image.replace(3508, hmgId.size(), hmgId);
    put32(3519, version);
    return image;
}

}  // namespace

// The window is new for each test, while the folder is shared by the whole run. Tests therefore
// use different file names in it.
class MemoryViewTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<uitest::WindowOnPty> w;
    QTemporaryDir dir;

    CSimulatorDlg& Dlg() { return *w->dlg; }

    void Add() {
        uitest::ModalScript none({});
        Click(w->Button("IDC_1001"));
        QVERIFY2(none.Unexpected().isEmpty(), qPrintable(none.Unexpected().join('\n')));
    }

    // Loads through the button and its dialog, as the operator does. A message box after the
    // dialog counts as unexpected, so a load that reports an error fails here.
    void Load(const QString& path) {
        uitest::ModalScript script({uitest::AnswerFileDialog("fileDialogLoad", path)});
        Click(w->Button("IDC_1016"));
        QVERIFY(script.Done());
        QVERIFY2(script.Unexpected().isEmpty(), qPrintable(script.Unexpected().join('\n')));
    }

    // A failed QCOMPARE leaves just this helper. Callers that loop over rows have to ask
    // QTest::currentTestFailed() to stop at the wrong row.
    void CompareDetails(const Details& want) {
        CSimulatorDlg& d = Dlg();
        QCOMPARE(d.m_staticDetailId->text(), QString(want.id));
        QCOMPARE(d.m_staticDetailFirst->text(), QString(want.first));
        QCOMPARE(d.m_staticDetailLast->text(), QString(want.last));
        QCOMPARE(d.m_staticDetailType->text(), QString(want.type));
        QCOMPARE(d.m_staticDetailStageLength->text(), QString(want.stageLength));
        QCOMPARE(d.m_staticDetailTemperature->text(), want.temperature);
        QCOMPARE(d.m_staticDetailLactate->text(), QString(want.lactate));
        QCOMPARE(d.m_staticDetailStatus->text(), QString(want.status));
        QCOMPARE(d.m_dateDetail->date(), want.date);
        QCOMPARE(d.m_timeDetail->time(), want.time);
        // A screen reader hears what each detail shows.
        for (QLabel* label :
             {d.m_staticDetailId, d.m_staticDetailFirst, d.m_staticDetailLast, d.m_staticDetailType,
              d.m_staticDetailStageLength, d.m_staticDetailTemperature, d.m_staticDetailLactate,
              d.m_staticDetailStatus}) {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(label);
            QVERIFY(accessible != nullptr);
            // The accessible name is compared after each selection, since a name set once would go
            // on announcing the old measurement.
            QCOMPARE(accessible->text(QAccessible::Name), label->text());
        }
    }

    // Enabled and checked states of single, pre-load, main load, post-load, last.
    QString TypeControls() {
        CSimulatorDlg& d = Dlg();
        QString states;
        // The casts give the radio buttons and the check box one common pointer type, without
        // which the braced list has no type to loop over.
        for (QAbstractButton* b : {static_cast<QAbstractButton*>(d.m_radioSingle),
                                   static_cast<QAbstractButton*>(d.m_radioPreload),
                                   static_cast<QAbstractButton*>(d.m_radioMainload),
                                   static_cast<QAbstractButton*>(d.m_radioPostload),
                                   static_cast<QAbstractButton*>(d.m_checkLastInStepTest)}) {
            states += QLatin1String(b->isEnabled() ? "E" : "-") +
                      QLatin1String(b->isChecked() ? "x " : "o ");
        }
        return states.trimmed();
    }

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }
    void init() { w = std::make_unique<uitest::WindowOnPty>(); }
    void cleanup() { w.reset(); }

    void detailsOfAddedMeasurements() {
        CSimulatorDlg& d = Dlg();
        QCOMPARE(TypeControls(), QString("Ex Eo Eo Eo -o"));
        // Manual time enables the date and time pickers, so the measurements carry the fixed times
        // from the table and not the device clock's.
        Click(d.m_checkManualTime);
        // Pairs what is typed with what the details show. Lactate keeps one decimal without
        // rounding, 2.35 becoming 2.3; stage length is padded to three digits and temperature to
        // two. 255 fills the temperature byte and 6553.5, stored as 65535, the two lactate bytes.
        const struct {
            bool preload;
            int status;
            const char* lactate;
            const char* temperature;
            const char* stageLength;
            Details shown;
        } adds[] = {
            {false,
             1,
             "0.5",
             "5",
             "30",
             {"1", "Erste Messung", "Letzte Messung", "Einzelmessung", "030 s",
              QString::fromUtf8("05 °C"), "0.5 mmol/l", "Messwert", QDate(2024, 7, 15),
              QTime(12, 34, 56)}},
            {true,
             2,
             "6553.5",
             "255",
             "600",
             {"2", "Erste Messung", "", "Vorbelastung", "600 s", QString::fromUtf8("255 °C"),
              "6553.5 mmol/l", "Messwert + gestoppte Stufendauer", QDate(2024, 1, 2),
              QTime(3, 4, 5)}},
            {false,
             6,
             "2.35",
             "0",
             "0",
             {"3", "", "", "Hauptbelastung", "000 s", QString::fromUtf8("00 °C"), "2.3 mmol/l",
              "Messwert zu hoch", QDate(2031, 3, 30), QTime(4, 30, 0)}},
        };
        for (const auto& a : adds) {
            if (a.preload) {
                Click(d.m_radioPreload);
            }
            // The text is wrapped in a QByteArray because == on two char pointers would compare
            // addresses.
            if (QByteArray(a.shown.type) == "Hauptbelastung") {
                Click(d.m_radioMainload);
            }
            d.m_comboStatus->setCurrentIndex(a.status);
            Type(d.m_editValue, a.lactate);
            Type(d.m_editTemperature, a.temperature);
            Type(w->StageLengthEdit(), a.stageLength);
            d.m_dateMeasurement->setDate(a.shown.date);
            d.m_timeMeasurement->setTime(a.shown.time);
            Add();
        }
        QCOMPARE(Entries(d.m_listMeasurements), QStringList({"1", "2", "3"}));
        QCOMPARE(dlg::GetCurSel(d.m_listMeasurements), -1);
        QCOMPARE(d.m_staticDetailId->text(), QString("- - -"));  // nothing selected yet

        // Going 1, 0, 2 moves backwards as well as forwards. Row 2 has neither flag, so both flag
        // labels that row 0 filled must become blank again.
        for (int row : {1, 0, 2}) {
            SelectRow(d.m_listMeasurements, row);
            QCOMPARE(dlg::GetCurSel(d.m_listMeasurements), row);
            CompareDetails(adds[row].shown);
            if (QTest::currentTestFailed()) {
                qWarning("row %d", row);
                return;
            }
        }
    }

    void selectingPutsTheTypeControlsBackToThePhase() {
        CSimulatorDlg& d = Dlg();
        Click(d.m_radioPreload);
        Add();
        // Adding a pre-load starts the step test: single is disabled and the last flag can now be
        // used.
        QCOMPARE(TypeControls(), QString("-o Ex Eo Eo Eo"));
        Click(d.m_radioPostload);
        Click(d.m_checkLastInStepTest);
        QCOMPARE(TypeControls(), QString("-o Eo Eo Ex Ex"));
        SelectRow(d.m_listMeasurements, 0);
        // The phase wins again; the last flag keeps the operator's check outside phase 0.
        QCOMPARE(TypeControls(), QString("-o Ex Eo Eo Ex"));
    }

    void loadedImageWithGapsAndUnknownCodes() {
        CSimulatorDlg& d = Dlg();
        const QString path = dir.filePath("gaps.dat");
        {
            // The inner block ends the life of the QFile, which flushes and closes it before the
            // window reads the path.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Slots 1, 2 and 4 stay zero; the list must skip them and not end at the first gap.
            // The phase of 7 and status 9 are the unknown codes.
            file.write(MakeImage({{0, 5, 90, 1, 0, 1, 1, 41, 21, 2025, 2, 3, 4, 5, 6},
                                  {3, 7, 120, 9, 1, 1, 0, 100, 30, 2025, 8, 9, 10, 11, 12},
                                  {5, 8, 240, 6, 3, 0, 1, 65535, 200, 2099, 12, 31, 23, 59, 59}},
                                 7, 8, QByteArray("12\xB0\x81\x09xyz901"), 29));
        }
        // The operator's own choice, which a phase of 7 must not touch.
        Click(d.m_radioMainload);
        Click(d.m_checkLastInStepTest);
        const QString before = TypeControls();
        QCOMPARE(before, QString("Eo Eo Ex Eo Ex"));

        Load(path);
        QCOMPARE(Entries(d.m_listMeasurements), QStringList({"5", "7", "8"}));
        QCOMPARE(dlg::GetCurSel(d.m_listMeasurements), -1);
        // One more than the largest loaded number, 8 + 1, and not the count of three records plus
        // one.
        QCOMPARE(d.m_editId->text(), QString("9"));
        // Code page 1252 bytes through the field and back, unassigned 0x81 included.
        QCOMPARE(d.m_editHmgId->text(), QString::fromUtf8("12\u00B0\u0081\txyz901"));
        // 29 hundredths are shown with a leading zero before the point.
        QCOMPARE(d.m_editSwVersion->text(), QString("0.29"));
        QCOMPARE(d.m_memory.m_nSwVersion, 29);
        QCOMPARE(d.m_memory.m_strHmgId, std::string("12\xB0\x81\x09xyz901"));
        QCOMPARE(TypeControls(), before);

        const Details shown[] = {
            {"5", "Erste Messung", "Letzte Messung", "Einzelmessung", "090 s",
             QString::fromUtf8("21 °C"), "4.1 mmol/l", "Messwert", QDate(2025, 2, 3),
             QTime(4, 5, 6)},
            // Status 9 has no text: the label keeps the previous one.
            {"7", "Erste Messung", "", "Vorbelastung", "120 s", QString::fromUtf8("30 °C"),
             "10.0 mmol/l", "Messwert", QDate(2025, 8, 9), QTime(10, 11, 12)},
            {"8", "", "Letzte Messung", "Nachbelastung", "240 s", QString::fromUtf8("200 °C"),
             "6553.5 mmol/l", "Messwert zu hoch", QDate(2099, 12, 31), QTime(23, 59, 59)},
        };
        for (int row = 0; row < 3; ++row) {
            SelectRow(d.m_listMeasurements, row);
            CompareDetails(shown[row]);
            if (QTest::currentTestFailed()) {
                qWarning("row %d", row);
                return;
            }
            // With a known phase a selection resets the type controls; a phase of 7 must leave the
            // operator's choice alone here too.
            QCOMPARE(TypeControls(), before);
        }
        // Back to a listed status after the unknown one.
        SelectRow(d.m_listMeasurements, 1);
        // Row 1 has the unlisted status 9 once more. In the loop it kept the text of row 0, now it
        // keeps that of row 2, so the text really is the previous one and no fixed default.
        QCOMPARE(d.m_staticDetailStatus->text(), QString("Messwert zu hoch"));

        // The next add follows the largest number; the phase of 7 still leaves the controls.
        Add();
        QCOMPARE(Entries(d.m_listMeasurements), QStringList({"5", "7", "8", "9"}));
        QCOMPARE(d.m_editId->text(), QString("10"));
    }

    void nextIdStartsAgainAfter65535() {
        CSimulatorDlg& d = Dlg();
        const QString path = dir.filePath("full-count.dat");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(MakeImage({{0, 65534, 180, 1, 0, 1, 1, 20, 22, 2026, 5, 4, 10, 0, 0},
                              {1, 65535, 180, 1, 0, 1, 1, 21, 22, 2026, 5, 4, 10, 1, 0}},
                             0, 65535, "0000102031", 106));
        // file lives until the end of the function, so it has to be closed by hand before the
        // load, or bytes still in its buffer would be missing.
        file.close();
        Load(path);
        // Numbers are stored in 16 bits. After 65535 the count goes on with 1 and leaves out 0,
        // which plain 16-bit overflow would give.
        QCOMPARE(d.m_editId->text(), QString("1"));

        Add();
        // The list keeps the order of storing; the new 1 comes after 65535 and is not sorted to
        // the top.
        QCOMPARE(Entries(d.m_listMeasurements), QStringList({"65534", "65535", "1"}));
        QCOMPARE(d.m_editId->text(), QString("2"));
    }

    void clearEmptiesTheListAndKeepsTheRest() {
        CSimulatorDlg& d = Dlg();
        Click(d.m_radioPreload);
        Add();
        Add();
        QCOMPARE(d.m_memory.m_nStepTestPhase, 1);
        SelectRow(d.m_listMeasurements, 1);
        QCOMPARE(d.m_staticDetailId->text(), QString("2"));
        // Remembered so that the check below can show the label had a real text before the clear.
        // Otherwise the dashes afterwards would prove nothing.
        const QString status = d.m_staticDetailStatus->text();
        Type(d.m_editHmgId, "4711");
        Type(d.m_editSwVersion, "1.15");

        Click(w->Button("IDC_1000"));
        QCOMPARE(d.m_listMeasurements->count(), 0);
        QCOMPARE(d.m_editId->text(), QString("1"));
        // The clear also takes the phase from 1 back to 0: single can be chosen again and the last
        // flag is disabled.
        QCOMPARE(TypeControls(), QString("Ex Eo Eo Eo -o"));
        QVERIFY(status != QString("- - -"));
        // The details no longer show what is gone.
        for (const QLabel* detail :
             {d.m_staticDetailId, d.m_staticDetailStageLength, d.m_staticDetailLactate,
              d.m_staticDetailTemperature, d.m_staticDetailType, d.m_staticDetailLast,
              d.m_staticDetailStatus, d.m_staticDetailFirst}) {
            // The stage length's placeholder ends in a space, "- - - ", so the texts are trimmed
            // before they are compared.
            QCOMPARE(detail->text().trimmed(), QString("- - -"));  // as the template has it
        }
        QCOMPARE(d.m_dateDetail->text(), QString("- - -"));
        QCOMPARE(d.m_timeDetail->text(), QString("- - -"));
        QCOMPARE(d.m_editHmgId->text(), QString("4711"));
        QCOMPARE(d.m_editSwVersion->text(), QString("1.15"));
        QCOMPARE(d.m_memory.m_strHmgId, std::string("4711"));
        QCOMPARE(d.m_memory.m_nSwVersion, 115);
        // One "menotify" for each of the two adds and nothing after them.
        QCOMPARE(w->Received(), std::string("menotifymenotify"));  // the clear sends nothing
    }
};

HMG_WINDOW_TEST_MAIN(MemoryViewTest)
#include "memory_view_test.moc"
