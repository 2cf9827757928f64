// The controlled form controls: ValueStepper, SegmentedPicker and the JSON view.

#include "app/ui/JsonTextView.h"
#include "app/ui/SegmentedPicker.h"
#include "app/ui/TimeZoneField.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/ValueStepper.h"

#include "app/tests/support/QtTestSuites.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QColor>
#include <QCompleter>
#include <QDateTime>
#include <QImage>
#include <QPushButton>
#include <QLineEdit>
#include <QLocale>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

using namespace quorvel::app::ui;

// The stepper and the picker share one contract: user input only calls the handler with a request,
// and what is shown changes when the owner calls setValue. Some tests merely record requests to
// prove the control does not move by itself, while others set the value back at once, as an owner
// would. The switch is checked by sampling pixels of a grabbed image.
class FormControlsTest final : public QObject
{
    Q_OBJECT

private slots:
    // The zone lists are wide enough for the widest zone's name and offset, however narrow the
    // field: the offset is what tells zones of one region apart.
    void zoneListsShowEveryOffset_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("a long name") << "Buenos";
        QTest::newRow("many names") << "America/";
    }

    // Types into the field to open its completer, then measures each row's text in the popup's
    // font against the room the popup offers.
    void zoneListsShowEveryOffset()
    {
        QFETCH(QString, typed);
        // Zone offsets can depend on the date, so a fixed instant is used instead of the current
        // time.
        TimeZoneField field(QDateTime(QDate(2026, 12, 21), QTime(12, 0), Qt::UTC));
        // Pinned narrow so that a popup which merely copied the field's width would be likely to
        // cut off its longer rows.
        field.setFixedWidth(180);
        field.show();
        field.activateWindow();
        // Keyboard focus takes effect only in an active window, so typing has to wait for this.
        QVERIFY(QTest::qWaitForWindowActive(&field));
        field.lineEdit()->setFocus();
        QTest::keyClicks(field.lineEdit(), typed);
        auto* popup = qobject_cast<QAbstractItemView*>(field.completer()->popup());
        QVERIFY(popup);
        QTRY_VERIFY(popup->isVisible());
        // With no rows the loop below would pass without checking anything.
        QVERIFY(popup->model()->rowCount() > 0);
        // Collects the longest row of the completer, which then serves as the least width for the
        // field's own drop-down list.
        int widest = 0;
        for (int row = 0; row < popup->model()->rowCount(); ++row) {
            const QString shown = popup->model()->index(row, 0).data().toString();
            QVERIFY2(shown.contains(QStringLiteral("(UTC")), qPrintable(shown));
            const int needed = popup->fontMetrics().horizontalAdvance(shown);
            widest = std::max(widest, needed);
            // The viewport is what remains after the frame and any vertical scroll bar, so a long
            // list must leave room for the bar as well.
            QVERIFY2(needed <= popup->viewport()->width(),
                     qPrintable(QStringLiteral("%1: %2 px in %3")
                                    .arg(shown)
                                    .arg(needed)
                                    .arg(popup->viewport()->width())));
        }
        popup->hide();
        // The field's own list too.
        QVERIFY2(field.view()->minimumWidth() >= widest,
                 qPrintable(QString::number(field.view()->minimumWidth())));
    }

    // Each row gives a range, a step and a starting value, and "asked" is the one number the
    // handler must receive. Stepping up is limited only by the maximum and stepping down only by
    // the minimum; the rows that start outside the range depend on this.
    void stepperSteps_data()
    {
        QTest::addColumn<qint64>("minimum");
        QTest::addColumn<qint64>("maximum");
        QTest::addColumn<qint64>("step");
        QTest::addColumn<qint64>("value");
        QTest::addColumn<bool>("up");
        QTest::addColumn<qint64>("asked");

        // Steps count from the value itself, not from multiples of the step: 61 + 60 = 121, not
        // 120.
        QTest::newRow("61 up") << qint64(1) << qint64(86400) << qint64(60) << qint64(61) << true
                               << qint64(121);
        // 61 - 60 = 1, which is exactly the minimum and so is still allowed.
        QTest::newRow("61 down") << qint64(1) << qint64(86400) << qint64(60) << qint64(61) << false
                                 << qint64(1);
        // 61 + 60 = 121 passes the maximum, so 100 is asked for.
        QTest::newRow("up stops at the maximum")
            << qint64(1) << qint64(100) << qint64(60) << qint64(61) << true << qint64(100);
        // 30 - 60 = -30 passes the minimum, so 10 is asked for.
        QTest::newRow("down stops at the minimum")
            << qint64(10) << qint64(100) << qint64(60) << qint64(30) << false << qint64(10);
        // -500 + 60 = -440 is asked for although it is still below the minimum of 1: a step
        // towards the range is a plain step, not a jump to the bound.
        QTest::newRow("below the range, up")
            << qint64(1) << qint64(100) << qint64(60) << qint64(-500) << true << qint64(-440);
        // 0 - 60 = -60 would lead further away, so the minimum is asked for, and stepping down
        // here raises the value to 1.
        QTest::newRow("below the range, down")
            << qint64(1) << qint64(100) << qint64(60) << qint64(0) << false << qint64(1);
        // 500 + 60 = 560 leads further from the range, so the maximum, 100, is asked for.
        QTest::newRow("above the range, up")
            << qint64(1) << qint64(100) << qint64(60) << qint64(500) << true << qint64(100);
        // 500 - 60 = 440 is still above 100 but heads the right way, so it goes out unchanged.
        QTest::newRow("above the range, down")
            << qint64(1) << qint64(100) << qint64(60) << qint64(500) << false << qint64(440);
        // The value is 3 below the largest qint64, so adding 10 directly would overflow, which is
        // undefined for signed integers. The limit has to be applied without forming that sum.
        QTest::newRow("no overflow at the top")
            << qint64(0) << std::numeric_limits<qint64>::max() << qint64(10)
            << std::numeric_limits<qint64>::max() - 3 << true << std::numeric_limits<qint64>::max();
    }

    void stepperSteps()
    {
        QFETCH(qint64, minimum);
        QFETCH(qint64, maximum);
        QFETCH(qint64, step);
        QFETCH(qint64, value);
        QFETCH(bool, up);
        QFETCH(qint64, asked);

        ValueStepper stepper(QStringLiteral("Window"), minimum, maximum, step);
        std::vector<std::int64_t> requests;
        stepper.setEditHandler([&](std::int64_t requested) { requests.push_back(requested); });
        stepper.setValue(value);
        // Setting a value from the owner's side must not call the handler; otherwise an owner that
        // answers a request with setValue would set off another one.
        QVERIFY(requests.empty());
        // Shown and kept as given, in range or not.
        QCOMPARE(stepper.value(), value);
        // The expected text is built with the default locale, so the check holds whatever digit
        // grouping that locale uses.
        QCOMPARE(stepper.displayedText(), QLocale().toString(value));

        if (up) {
            stepper.stepUp();
        } else {
            stepper.stepDown();
        }
        QCOMPARE(requests, std::vector<std::int64_t>{asked});
        // Controlled: the shown value moves only when the owner sets it.
        QCOMPARE(stepper.value(), value);
        // The owner accepts the request; the count below stays at one because accepting is not a
        // new edit.
        stepper.setValue(asked);
        QCOMPARE(stepper.value(), asked);
        QCOMPARE(requests.size(), std::size_t(1));
    }

    // The handler sets each request back at once, so every click starts from the newest value: 5 +
    // 10 = 15, 15 + 10 = 25, 25 - 10 = 15.
    void stepperButtonsAskFromTheValueBeforeThePress()
    {
        ValueStepper stepper(QStringLiteral("Units"), 1, 1000, 10);
        std::vector<std::int64_t> requests;
        stepper.setEditHandler([&](std::int64_t requested) {
            requests.push_back(requested);
            stepper.setValue(requested);
        });
        stepper.setValue(5);
        QTest::mouseClick(stepper.upButton(), Qt::LeftButton);
        QTest::mouseClick(stepper.upButton(), Qt::LeftButton);
        QTest::mouseClick(stepper.downButton(), Qt::LeftButton);
        QCOMPARE(requests, (std::vector<std::int64_t>{15, 25, 15}));
        stepper.setValue(1);
        // At a bound, the button that would lead out of the range is disabled, while the value
        // itself arrives without a request.
        QVERIFY(!stepper.downButton()->isEnabled());
        stepper.setValue(1000);
        QVERIFY(!stepper.upButton()->isEnabled());
        QCOMPARE(requests.size(), std::size_t(3));
    }

    // The field takes a typed whole number: one in the range goes to the owner when the owner is
    // done with it (Return, an arrow or the focus leaving); one above the maximum is refused
    // keystroke by keystroke; one below the minimum, or none, stays unsent and gives way to the
    // owner's value when the field loses focus.
    void stepperTakesTypedNumbers()
    {
        QWidget window;
        auto* stepper = new ValueStepper(QStringLiteral("Units"), 10, 500, 10, &window);
        // Gives the focus somewhere to go, so that the stepper's field can lose it later in the
        // test.
        auto* other = new QLineEdit(&window);
        other->move(0, 60);
        std::vector<std::int64_t> requests;
        stepper->setEditHandler([&](std::int64_t requested) {
            requests.push_back(requested);
            stepper->setValue(requested);
        });
        stepper->setValue(20);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QLineEdit* field = stepper->field();
        QCOMPARE(field->text(), QStringLiteral("20"));
        stepper->setFocus();
        // Focus given to the stepper has to land in its inner field, or typing would go nowhere.
        QVERIFY(field->hasFocus());

        // With the old text selected, the first key replaces "20" instead of adding to it.
        field->selectAll();
        QTest::keyClicks(field, QStringLiteral("45x7"));
        // "x" is refused; nothing is sent while the owner types, and a refresh keeps the text.
        QVERIFY(requests.empty());
        QCOMPARE(field->text(), QStringLiteral("457"));
        stepper->setValue(20);
        QCOMPARE(field->text(), QStringLiteral("457"));
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(requests, (std::vector<std::int64_t>{457}));
        // One more digit would make 4570, above the maximum of 500, so the key is refused and the
        // text stays.
        QTest::keyClicks(field, QStringLiteral("0"));
        QCOMPARE(field->text(), QStringLiteral("457"));
        // Arrow keys step from the value shown, a typed one included.
        QTest::keyClick(field, Qt::Key_Up);
        QCOMPARE(requests.back(), std::int64_t(467));
        QCOMPARE(field->text(), QStringLiteral("467"));
        field->selectAll();
        QTest::keyClicks(field, QStringLiteral("300"));
        // The step starts from the typed 300, not from the owner's 467. Only 290 is sent; 300 does
        // not go out as a request of its own, as the final count of three confirms.
        QTest::keyClick(field, Qt::Key_Down);
        QCOMPARE(requests.back(), std::int64_t(290));
        QCOMPARE(field->text(), QStringLiteral("290"));

        field->selectAll();
        // 5 is below the minimum of 10 but can be typed, since it may be the start of a valid
        // number such as 50. Left like this when the focus moves, it is dropped and the owner's
        // 290 comes back.
        QTest::keyClicks(field, QStringLiteral("5"));
        other->setFocus();
        QCOMPARE(requests.back(), std::int64_t(290));
        QCOMPARE(field->text(), QStringLiteral("290"));
        QCOMPARE(stepper->value(), std::int64_t(290));

        // A value given from outside the range is shown as it is, never clamped.
        stepper->setValue(9000);
        QCOMPARE(field->text(), QStringLiteral("9000"));
        QCOMPARE(stepper->value(), std::int64_t(9000));
        // The three requests are 457, 467 and 290; neither the abandoned 5 nor the 9000 set by the
        // owner adds one.
        QCOMPARE(requests.size(), std::size_t(3));
    }

    // A formatted stepper shows the owner's text for every value it is given, stepped or not.
    void stepperShowsItsFormattersText()
    {
        // The comma expected in "12,345" comes from the default locale, so the test fixes that
        // locale first.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        ValueStepper stepper(QStringLiteral("Units"), 1, 10, 1);
        // Far outside the range of 1 to 10, so this also shows that the text is not clamped.
        stepper.setValue(12345);
        QCOMPARE(stepper.displayedText(), QStringLiteral("12,345"));
        stepper.setTextFormatter(
            [](std::int64_t value) { return QStringLiteral("Units: ") + QString::number(value); });
        // Installing a formatter redraws the present value without another setValue, and the
        // accessible description has to carry the same text.
        QCOMPARE(stepper.displayedText(), QStringLiteral("Units: 12345"));
        QCOMPARE(stepper.accessibleDescription(), QStringLiteral("Units: 12345"));
        stepper.setEditHandler([&](std::int64_t requested) { stepper.setValue(requested); });
        stepper.setValue(3);
        stepper.stepUp();
        QCOMPARE(stepper.displayedText(), QStringLiteral("Units: 4"));
        // The default locale applies to the whole process, so it must not stay at the one chosen
        // above.
        QLocale::setDefault(QLocale::c());
    }

    // The picker keeps two things apart: value() is whatever the owner last set, while
    // markedValue() is the segment shown as chosen, null when no segment has that value.
    void pickerMarksOnlyWhatItIsGiven()
    {
        SegmentedPicker picker(QStringLiteral("Expiry"),
                               {{QStringLiteral("timed"), QStringLiteral("Timed")},
                                {QStringLiteral("manual"), QStringLiteral("Until I turn it off")},
                                {QStringLiteral("r&d"), QStringLiteral("R&D")}});
        std::vector<QString> picks;
        picker.setPickHandler([&](const QString& value) { picks.push_back(value); });

        picker.setValue(QStringLiteral("timed"));
        QVERIFY(picks.empty());
        QCOMPARE(picker.markedValue(), QStringLiteral("timed"));

        // A value with no segment marks none and is kept.
        picker.setValue(QStringLiteral("weekly"));
        QVERIFY(picks.empty());
        QVERIFY(picker.markedValue().isNull());
        QCOMPARE(picker.value(), QStringLiteral("weekly"));

        // The click only reports the pick. The value is still "weekly", so the clicked segment
        // must not stay marked until the owner sets "manual".
        QTest::mouseClick(picker.segment(QStringLiteral("manual")), Qt::LeftButton);
        QCOMPARE(picks, std::vector<QString>{QStringLiteral("manual")});
        QVERIFY(picker.markedValue().isNull());
        picker.setValue(QStringLiteral("manual"));
        QCOMPARE(picker.markedValue(), QStringLiteral("manual"));

        // Titles from data show their "&".
        QCOMPARE(picker.segment(QStringLiteral("r&d"))->text(), QStringLiteral("R&&D"));
    }

    void aDisabledSwitchStillShowsWhetherItIsOn()
    {
        // The track's colour where the knob never is, and the window's beside it.
        const auto colours = [](bool checked, bool enabled) {
            QWidget host;
            host.setAutoFillBackground(true);
            ToggleSwitch toggle(QStringLiteral("Switch"), ToggleSwitch::ControlSize::small, &host);
            toggle.setChecked(checked);
            toggle.setEnabled(enabled);
            const QSize size = toggle.sizeHint();
            toggle.resize(size);
            // The six extra rows leave a strip of bare window under the switch, and the second
            // sample is taken in its middle, three rows below the switch.
            host.resize(size.width(), size.height() + 6);
            const QImage image = host.grab().toImage();
            // The knob sits at the right when on and at the left when off, so the sample comes
            // from the opposite end. The two columns mirror each other: 5 from the left, or width
            // - 6, which is 5 from the last column.
            const int x = checked ? 5 : size.width() - 6;
            return std::pair{image.pixelColor(x, size.height() / 2),
                             image.pixelColor(x, size.height() + 3)};
        };
        // The active highlight is the reference for the disabled switch too, since a palette's
        // disabled highlight may itself be grey.
        const QColor highlight = QPalette().color(QPalette::Active, QPalette::Highlight);
        for (const bool enabled : {true, false}) {
            const auto [offTrack, window] = colours(false, enabled);
            // Lightness runs from 0 to 255 and the difference is signed, so the track must be
            // darker than the window by at least 30, not merely different from it.
            QVERIFY2(window.lightness() - offTrack.lightness() >= 30,
                     qPrintable(QStringLiteral("enabled %1: track %2, window %3")
                                    .arg(enabled)
                                    .arg(offTrack.name(), window.name())));
            // A disabled track may fade to a third of the highlight's saturation, but its hue has
            // to stay within 12 degrees, so it still reads as the same colour.
            const auto [onTrack, unused] = colours(true, enabled);
            Q_UNUSED(unused);
            // On keeps the highlight's hue, not a grey.
            QVERIFY2(onTrack.hsvSaturation() >= highlight.hsvSaturation() / 3 &&
                         std::abs(onTrack.hsvHue() - highlight.hsvHue()) <= 12,
                     qPrintable(QStringLiteral("enabled %1: on track %2, highlight %3")
                                    .arg(enabled)
                                    .arg(onTrack.name(), highlight.name())));
        }
    }

    // Focused, a switch shows a ring of the highlight's colour two pixels wide, apart from the
    // track by the window's colour, whether the switch is on or off; unfocused, none.
    void aFocusedSwitchShowsARingApartFromItsTrack()
    {
        const QColor highlight = QPalette().color(QPalette::Active, QPalette::Highlight);
        // Adds up the differences of the three channels and allows 24 in total: 8 in each channel
        // still matches, 10 in each makes 30 and does not. This leaves room for small rendering
        // differences.
        const auto near = [](const QColor& a, const QColor& b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                       std::abs(a.blue() - b.blue()) <=
                   24;
        };
        for (const auto size : {ToggleSwitch::ControlSize::mini, ToggleSwitch::ControlSize::small}) {
            for (const bool checked : {false, true}) {
                QWidget host;
                host.setAutoFillBackground(true);
                auto* toggle = new ToggleSwitch(QStringLiteral("Switch"), size, &host);
                // Takes the focus for the unfocused picture. It is placed 10 pixels below the
                // switch to stay out of the sampled pixels.
                auto* other = new QPushButton(QStringLiteral("Other"), &host);
                toggle->setChecked(checked);
                toggle->resize(toggle->sizeHint());
                other->move(0, toggle->sizeHint().height() + 10);
                host.resize(200, 100);
                host.show();
                QApplication::setActiveWindow(&host);
                // The switch and the button can only really gain focus once the window is active,
                // so the focus checks below depend on this wait.
                QVERIFY(QTest::qWaitForWindowActive(&host));
                const QColor window = host.palette().color(QPalette::Window);
                const int middle = toggle->height() / 2;
                // Names the size and state in each failure message, since the same checks run for
                // four combinations.
                const QString row = QStringLiteral("size %1, on %2")
                                        .arg(static_cast<int>(size))
                                        .arg(checked);

                other->setFocus();
                QTRY_VERIFY(other->hasFocus());
                QImage image = host.grab().toImage();
                // Without focus the first four columns are plain window colour, so the space for
                // the ring is reserved even when it is not drawn and the track does not shift on
                // focus.
                for (int x = 0; x < 4; ++x) {
                    QVERIFY2(near(image.pixelColor(x, middle), window), qPrintable(row));
                }

                toggle->setFocus(Qt::TabFocusReason);
                QTRY_VERIFY(toggle->hasFocus());
                image = host.grab().toImage();
                // Left of the track at its middle: ring, ring, gap, then the track.
                QVERIFY2(near(image.pixelColor(1, middle), highlight), qPrintable(row));
                QVERIFY2(near(image.pixelColor(2, middle), highlight), qPrintable(row));
                QVERIFY2(near(image.pixelColor(3, middle), window), qPrintable(row));
                // Above the track at its middle, as well.
                const int centre = toggle->width() / 2;
                QVERIFY2(near(image.pixelColor(centre, 1), highlight), qPrintable(row));
                QVERIFY2(near(image.pixelColor(centre, 2), highlight), qPrintable(row));
            }
        }
    }

    // The text has to appear exactly as given: the tags stay visible characters instead of being
    // rendered as bold, and the spaces and line breaks are not reformatted.
    void jsonViewIsReadOnlyAndSelectable()
    {
        JsonTextView view(QStringLiteral("Payload"));
        view.setJsonText(QStringLiteral("{\n  \"a\" : \"<b>x</b>\"\n}"));
        QVERIFY(view.isReadOnly());
        QVERIFY(view.textInteractionFlags() & Qt::TextSelectableByMouse);
        QCOMPARE(view.toPlainText(), QStringLiteral("{\n  \"a\" : \"<b>x</b>\"\n}"));
        // Keys sent straight to the view must leave the text unchanged, which tests the behaviour
        // behind the read-only flag.
        QTest::keyClicks(&view, QStringLiteral("zz"));
        QCOMPARE(view.toPlainText(), QStringLiteral("{\n  \"a\" : \"<b>x</b>\"\n}"));
    }
};

QUORVEL_QTEST_SUITE(FormControlsTest)
#include "test_form_controls.moc"
