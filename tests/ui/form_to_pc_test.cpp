// End to end: measurements composed in the window reach the PC on a
// pseudo-terminal, announced one by one and dumped on request, and the PC's
// own decoding of the records gives back what the operator entered.
#include <QComboBox>

#include <array>
#include <ctime>

#include "reference_crc.h"
#include "window_test_driver.h"

using uitest::Click;
using uitest::Type;

namespace {

// The high nibble holds the tens and the low nibble the units, so 0x59 gives 5 * 10 + 9 = 59.
// Nibbles above 9 are not rejected.
int Bcd(std::uint8_t b) {
    return (b >> 4) * 10 + (b & 0x0F);
}

// One record as the PC reads it.
struct PcRecord {
    // The order of these fields matters: the expected records below are filled by position, and
    // local is left empty there.
    int number, stageLength, status, type, first, last, lactate, temperature;
    QDateTime local;  // as written on the record, local time of the device
};

// Needs 14 readable bytes at r. Numbers of two bytes have the low byte first. Byte 4 packs four
// fields: status in bits 0 to 3, type in bits 4 and 5, first in bit 6, last in bit 7. The second
// entry below, with status 2, type 1 and only first set, is 2 + 16 + 64 = 0x52.
PcRecord Decode(const std::uint8_t* r) {
    PcRecord rec{};
    rec.number = r[0] | (r[1] << 8);
    rec.stageLength = r[2] | (r[3] << 8);
    rec.status = r[4] & 0x0F;
    rec.type = (r[4] >> 4) & 0x03;
    rec.first = (r[4] >> 6) & 1;
    rec.last = (r[4] >> 7) & 1;
    rec.lactate = r[5] | (r[6] << 8);
    rec.temperature = r[7];
    // The time runs from seconds in byte 8 to the year in byte 13. The year has two digits counted
    // from 2000, so 2099 is the latest one that can be read back.
    rec.local = QDateTime(QDate(2000 + Bcd(r[13]), Bcd(r[12]), Bcd(r[11])),
                          QTime(Bcd(r[10]), Bcd(r[9]), Bcd(r[8])));
    return rec;
}

}  // namespace

class FormToPcTest : public QObject {
    Q_OBJECT

private slots:
    void addedMeasurementsReachThePc() {
        uitest::WindowOnPty w;
        CSimulatorDlg& d = *w.dlg;
        QVERIFY(w.Received().empty());  // nothing before the first add

        enum Kind { kSingle, kPreload, kPostloadLast };
        const struct {
            Kind type;
            int status;
            const char* lactate;
            const char* temperature;
            const char* stageLength;
            QDate date;
            QTime time;
            PcRecord expected;
        } entered[] = {
            {kSingle,
             1,
             "2.0",
             "22",
             "180",
             QDate(2024, 1, 15),
             QTime(8, 5, 9),
             {1, 180, 1, 0, 1, 1, 20, 22, {}}},
            {kPreload,
             2,
             "12.3",
             "37",
             "45",
             QDate(2024, 7, 1),
             QTime(23, 59, 58),
             {2, 45, 2, 1, 1, 0, 123, 37, {}}},
            {kPostloadLast,
             7,
             "0.5",
             "5",
             "600",
             QDate(2099, 12, 31),
             QTime(0, 0, 1),
             {3, 600, 7, 3, 0, 1, 5, 5, {}}},
        };

        // One click serves all three entries, because the box stays checked; a click inside the
        // loop would toggle it off again.
        Click(d.m_checkManualTime);
        for (const auto& e : entered) {
            switch (e.type) {
                case kSingle:
                    break;
                case kPreload:
                    Click(d.m_radioPreload);
                    break;
                case kPostloadLast:
                    Click(d.m_radioPostload);
                    // This click has to follow the one on the postload button, since the box is
                    // disabled while a single measurement is chosen.
                    Click(d.m_checkLastInStepTest);
                    break;
            }
            d.m_comboStatus->setCurrentIndex(e.status);
            Type(d.m_editValue, e.lactate);
            Type(d.m_editTemperature, e.temperature);
            Type(w.StageLengthEdit(), e.stageLength);
            d.m_dateMeasurement->setDate(e.date);
            d.m_timeMeasurement->setTime(e.time);
            uitest::ModalScript none({});
            Click(w.Button("IDC_1001"));
            QVERIFY(none.Unexpected().isEmpty());
            // Taking these eight bytes after each add also leaves the line empty, so the dump
            // requested later starts with its own header.
            QCOMPARE(w.peer.ReadString(8), std::string("menotify"));
        }

        QVERIFY(w.peer.Write(std::string("getmdata")));
        // Eight characters of header, 250 slots of 14 bytes, and four bytes after the block.
        const std::vector<std::uint8_t> answer = w.ReadAnswer(8 + 3500 + 4);
        QCOMPARE(answer.size(), std::size_t{3512});
        QCOMPARE(std::string(answer.begin(), answer.begin() + 8), std::string("putmdata"));
        const std::uint8_t* block = answer.data() + 8;
        const std::uint16_t crc = test_support::ReferenceCrc16Arc(block, 3500);
        // The checksum covers the 3500 bytes of the block without the header. It follows with its
        // low byte first, then two zero bytes.
        QCOMPARE(int{answer[3508]}, crc & 0xFF);
        QCOMPARE(int{answer[3509]}, crc >> 8);
        QCOMPARE(int{answer[3510]}, 0);
        QCOMPARE(int{answer[3511]}, 0);

        for (std::size_t i = 0; i < std::size(entered); ++i) {
            const PcRecord got = Decode(block + 14 * i);
            const PcRecord& want = entered[i].expected;
            const QByteArray which = "record " + QByteArray::number(int(i));
            QVERIFY2(got.number == want.number, which);
            QVERIFY2(got.stageLength == want.stageLength, which);
            QVERIFY2(got.status == want.status, which);
            QVERIFY2(got.type == want.type, which);
            QVERIFY2(got.first == want.first, which);
            QVERIFY2(got.last == want.last, which);
            QVERIFY2(got.lactate == want.lactate, which);
            QVERIFY2(got.temperature == want.temperature, which);
            QVERIFY2(got.local == QDateTime(entered[i].date, entered[i].time),
                     qPrintable(which + ": " + got.local.toString(Qt::ISODate)));
        }
        // Three records fill bytes 0 to 41, so the check starts at byte 42.
        for (std::size_t i = 14 * std::size(entered); i < 3500; ++i) {
            QVERIFY2(block[i] == 0, "empty slots pack as zero bytes");
        }
    }
};

HMG_WINDOW_TEST_MAIN(FormToPcTest)
#include "form_to_pc_test.moc"
