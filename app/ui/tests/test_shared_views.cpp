/*
 * Checks the widgets that screens share by building them with known input and reading back their
 * texts, colours and geometry. Where a slot has a partner ending in _data, Qt Test runs it once
 * per row of that table, and QFETCH picks the columns by name. Cases about layout put the widget
 * into a window of a set size and wait until it is exposed, since positions are not settled
 * earlier. Cases about colour compare with the semantic colours or measure contrast with the
 * helpers at the top. The badge cases run a real AppModel on a scripted client and fake services,
 * with its state loaded before the page is built.
 */
#include "app/ui/AdaptiveRow.h"
#include "app/ui/ContentCard.h"
#include "app/ui/DashboardSection.h"
#include "app/ui/DetailGrid.h"
#include "app/ui/DisclosureCard.h"
#include "app/ui/ElidingToolButton.h"
#include "app/ui/EmptyState.h"
#include "app/ui/MetricCard.h"
#include "app/ui/Page.h"
#include "app/ui/StatusPill.h"
#include "app/ui/WrappingPushButton.h"

#include "app/model/AppModel.h"
#include "app/model/tests/support/FakeRemindersAgentService.h"
#include "app/model/tests/support/ScriptedCoreClient.h"
#include "app/model/tests/support/StateFixture.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/platform/tests/support/VirtualClock.h"
#include "app/tests/support/QtTestSuites.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

using namespace quorvel::app;
using namespace quorvel::app::ui;
using quorvel::app::platform::testing::RecordingPlatformServices;
using quorvel::app::platform::testing::settle;
using quorvel::app::platform::testing::VirtualClock;
using quorvel::app::testing::FakeRemindersAgentService;
using quorvel::app::testing::ScriptedCoreClient;
using quorvel::app::testing::StateFixture;
using quorvel::core_client::CoreMethod;

// Lets a SemanticColor travel in a QVariant, which the test table's columns and QFETCH need. The
// macro specialises a Qt template, so it has to stand outside any namespace and before the first
// use.
Q_DECLARE_METATYPE(quorvel::app::ui::SemanticColor)

namespace {

// Collects the texts of the labels with this object name below the widget. Empty texts are kept,
// so a label that exists but shows nothing still counts as one entry.
QStringList labelTexts(const QWidget& widget, const QString& objectName)
{
    QStringList texts;
    for (const QLabel* label : widget.findChildren<QLabel*>(objectName)) {
        texts.append(label->text());
    }
    return texts;
}

// A model whose state holds the profiles "alpha" and "beta" (named after their ids).
std::unique_ptr<AppModel> modelWithProfiles()
{
    // The responder is set while the client is still held here; afterwards the client is moved
    // into the options and belongs to the model.
    auto client = std::make_unique<ScriptedCoreClient>();
    StateFixture fixture;
    fixture.profiles = {{"alpha", {}, {}, {}, {}}, {"beta", {}, {}, {}, {}}};
    // The JSON is built once and stored in the lambda, so it stays valid after the fixture is
    // gone. Calls other than the state request get no scripted reply.
    client->responder =
        [json = fixture.json()](
            const ScriptedCoreClient::Call& call) -> std::optional<ScriptedCoreClient::Reply> {
        if (call.method == CoreMethod::coreStateGet) {
            return json;
        }
        return std::nullopt;
    };
    AppModel::Options options;
    options.client = std::move(client);
    options.remindersAgentService = std::make_unique<FakeRemindersAgentService>();
    options.platform = std::make_shared<RecordingPlatformServices>();
    options.clock = std::make_shared<VirtualClock>();
    auto model = std::make_unique<AppModel>(std::move(options));
    // The model is passed as a parameter and not captured: a coroutine keeps copies of its
    // parameters, while captures would die with this temporary lambda when the coroutine suspends.
    // The returned task is dropped, and QCoro lets it run on.
    [](AppModel* target) -> QCoro::Task<void> { co_await target->refresh(); }(model.get());
    // The refresh was started but not awaited, so it is given the chance to finish here. Callers
    // rely on the state being present when they get the model.
    settle();
    return model;
}

// WCAG's measure, written out here so the test does not lean on the code it checks.
double sharedViewsLuminance(const QColor& color)
{
    auto channel = [](double value) {
        // Undoes the sRGB curve of one channel between 0 and 1: small values are on a straight
        // line, the rest on a power curve. 0 stays 0 and 1 stays 1.
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so white has luminance 1 and black 0. Alpha is ignored; a
    // translucent colour has to be blended with its background first.
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
           0.0722 * channel(color.blueF());
}

// The lighter colour goes on top, so the order of the arguments does not matter. Equal colours
// give 1, and black on white gives 1.05 / 0.05 = 21.
double sharedViewsContrast(const QColor& first, const QColor& second)
{
    const double a = sharedViewsLuminance(first);
    const double b = sharedViewsLuminance(second);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// Sets the window and base backgrounds and the text colours on them. The two backgrounds differ in
// each theme, so a colour that reads on one may still fail on the other.
QPalette sharedViewsPalette(bool dark)
{
    QPalette palette;
    palette.setColor(QPalette::Window, dark ? QColor(0x2b, 0x2b, 0x2b) : QColor(0xef, 0xef, 0xef));
    palette.setColor(QPalette::Base, dark ? QColor(0x1e, 0x1e, 0x1e) : QColor(Qt::white));
    palette.setColor(QPalette::WindowText, dark ? QColor(0xf0, 0xf0, 0xf0) : QColor(Qt::black));
    palette.setColor(QPalette::Text, dark ? QColor(0xf0, 0xf0, 0xf0) : QColor(Qt::black));
    return palette;
}

} // namespace

class SharedViewsTest final : public QObject
{
    Q_OBJECT

private slots:
    void statusPills_data()
    {
        // The columns are the raw status word, the words expected in the pill and the expected
        // tone.
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("text");
        QTest::addColumn<SemanticColor>("color");
        const auto green = SemanticColor::green;
        const auto red = SemanticColor::red;
        const auto orange = SemanticColor::orange;
        const auto secondary = SemanticColor::secondary;
        QTest::newRow("allowed") << "allowed"
                                 << "Allowed" << green;
        QTest::newRow("completed") << "completed"
                                   << "Completed" << green;
        QTest::newRow("authorized") << "authorized"
                                    << "Authorized" << green;
        QTest::newRow("ready") << "ready"
                               << "Ready" << green;
        QTest::newRow("read") << "read"
                              << "Read" << green;
        QTest::newRow("credential saved") << "credential saved"
                                          << "Credential Saved" << green;
        QTest::newRow("denied") << "denied"
                                << "Denied" << red;
        QTest::newRow("declined") << "declined"
                                  << "Declined" << red;
        QTest::newRow("failed") << "failed"
                                << "Failed" << red;
        QTest::newRow("canceled") << "canceled"
                                  << "Canceled" << red;
        QTest::newRow("pending") << "pending"
                                 << "Pending" << orange;
        QTest::newRow("awaiting_upload") << "awaiting_upload"
                                         << "Awaiting Upload" << orange;
        QTest::newRow("executing") << "executing"
                                   << "Executing" << orange;
        QTest::newRow("claimed") << "claimed"
                                 << "Claimed" << orange;
        QTest::newRow("unread") << "unread"
                                << "Unread" << orange;
        QTest::newRow("credential required") << "credential required"
                                             << "Credential Required" << orange;
        QTest::newRow("credential stored") << "credential stored"
                                           << "Credential Stored" << orange;
        // The displayed text equals that of "allowed", but the tone is looked up by the exact
        // word, so another case falls back to secondary.
        QTest::newRow("capital A is not matched") << "Allowed"
                                                  << "Allowed" << secondary;
        // The tone is looked up before underscores become blanks: "credential saved" is green,
        // this spelling is not. The displayed text is the same for both.
        QTest::newRow("underscore is not the blank") << "credential_saved"
                                                     << "Credential Saved" << secondary;
        // Underscores turn into blanks, and each word gets a capital first letter and small ones
        // after it, also when it arrives in capitals.
        QTest::newRow("unknown, shouting") << "IN_PROGRESS"
                                           << "In Progress" << secondary;
        // The "b" and "x" keep their small letters, so a capital is not put after every sign that
        // is not a letter.
        QTest::newRow("markup stays text") << "<b>x</b>"
                                           << "<b>x</b>" << secondary;
    }

    void statusPills()
    {
        QFETCH(QString, word);
        QFETCH(QString, text);
        QFETCH(SemanticColor, color);
        StatusPill pill(word);
        QCOMPARE(pill.text(), text);
        QCOMPARE(pill.tone(), color);
        // The fill is the tone's colour at 14 percent opacity, taken from the pill's own palette
        // so that it fits the theme in force.
        const QColor expectedFill = withOpacity(semanticColor(color, pill.palette()), 0.14);
        QCOMPARE(pill.fill(), expectedFill);
        const auto* label = pill.findChild<QLabel*>();
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }

    void statusTextsReadInLightAndDarkThemes_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("word");
        // Two themes times three words make six rows, with tags such as "dark, pending". The words
        // stand for the green, orange and red tones.
        for (const bool dark : {false, true}) {
            for (const char* word : {"allowed", "pending", "denied"}) {
                QTest::addRow("%s, %s", dark ? "dark" : "light", word) << dark << word;
            }
        }
    }

    void statusTextsReadInLightAndDarkThemes()
    {
        QFETCH(bool, dark);
        QFETCH(QString, word);
        // The application's palette is shared by the whole process, so the one in force is kept to
        // be put back.
        const QPalette before = QApplication::palette();
        const QPalette palette = sharedViewsPalette(dark);
        // Set before the pill is built, because a new widget starts from the application's
        // palette.
        QApplication::setPalette(palette);
        // A failing QVERIFY2 returns from the function, so the palette is restored by a guard and
        // not by a last statement.
        const auto restore = qScopeGuard([&] { QApplication::setPalette(before); });

        const QColor text = semanticColor(statusColor(word), palette);
        // 4.5 is the least contrast WCAG asks for normal text at level AA. It is required on both
        // backgrounds, since a status can stand on either.
        QVERIFY2(sharedViewsContrast(text, palette.color(QPalette::Window)) >= 4.5,
                 qPrintable(text.name()));
        QVERIFY2(sharedViewsContrast(text, palette.color(QPalette::Base)) >= 4.5,
                 qPrintable(text.name()));

        // In a pill the words sit on the tinted fill.
        StatusPill pill(word);
        // The colour is read from the label itself, so what is measured is what the pill shows,
        // even if it uses another shade than the plain semantic colour.
        const QColor shown = pill.findChild<QLabel*>()->palette().color(QPalette::WindowText);
        const QColor fill = pill.fill();
        const QColor window = palette.color(QPalette::Window);
        const double alpha = fill.alphaF();
        // Blends the translucent fill over the window as painting does. At alpha 0.14, a channel
        // with 0.937 in the window and 0 in the fill becomes 0.937 * 0.86, about 0.806.
        const QColor tint = QColor::fromRgbF(window.redF() * (1 - alpha) + fill.redF() * alpha,
                                             window.greenF() * (1 - alpha) + fill.greenF() * alpha,
                                             window.blueF() * (1 - alpha) + fill.blueF() * alpha);
        QVERIFY2(sharedViewsContrast(shown, tint) >= 4.5, qPrintable(shown.name()));
    }

    void metricCards_data()
    {
        QTest::addColumn<qint64>("value");
        QTest::addColumn<bool>("attention");
        QTest::addColumn<bool>("asks");
        QTest::addColumn<QString>("text");
        // The flag alone is not enough: a card asks for attention when the flag is set and the
        // value is above zero, as these first rows show.
        QTest::newRow("attention with zero") << qint64(0) << true << false << "0";
        QTest::newRow("attention with three") << qint64(3) << true << true << "3";
        QTest::newRow("no attention") << qint64(3) << false << false << "3";
        QTest::newRow("grouped") << qint64(1234) << false << false << "1,234";
    }

    void metricCards()
    {
        QFETCH(qint64, value);
        QFETCH(bool, attention);
        QFETCH(bool, asks);
        QFETCH(QString, text);
        // Digit grouping depends on the locale, so it is fixed before the card formats its value;
        // otherwise "1,234" could come out differently on another machine. The default locale
        // holds for the whole process.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        int clicks = 0;
        MetricCard card(QStringLiteral("Pending approvals"), value, QStringLiteral("Waiting"),
                        attention, [&clicks] { ++clicks; });
        QCOMPARE(card.asksForAttention(), asks);
        QCOMPARE(card.valueText(), text);
        // The title is given in mixed case and displayed in capitals. Comparing the whole list
        // also shows that there is exactly one title label.
        QCOMPARE(labelTexts(card, QStringLiteral("metricTitle")),
                 QStringList{QStringLiteral("PENDING APPROVALS")});
        const QColor orange = semanticColor(SemanticColor::orange, card.palette());
        // Attention changes two things together, the value's colour and the border. Without it
        // they use the primary and the separator colour, even if the value is not zero.
        QCOMPARE(card.valueColor(),
                 asks ? orange : semanticColor(SemanticColor::primary, card.palette()));
        QCOMPARE(card.borderColor(), asks
                                         ? withOpacity(orange, 0.45)
                                         : semanticColor(SemanticColor::separator, card.palette()));

        // The card needs a size and a finished layout before the label's position is taken as the
        // point to click.
        card.resize(240, 120);
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        // A click on a label inside the card still reaches the card.
        auto* detail = card.findChild<QLabel*>(QStringLiteral("metricDetail"));
        QTest::mouseClick(&card, Qt::LeftButton, {}, detail->geometry().center());
        QCOMPARE(clicks, 1);
    }

    void dashboardSectionShowsZero()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // Zero is a count like any other: the section shows "0" and does not leave the number out.
        DashboardSection empty(QStringLiteral("Inbox"), 0, new QWidget);
        QCOMPARE(empty.countText(), QStringLiteral("0"));
        DashboardSection many(QStringLiteral("Inbox"), 12345, new QWidget);
        QCOMPARE(many.countText(), QStringLiteral("12,345"));
    }

    void emptyStateShowsPlainMessage()
    {
        EmptyState state(QStringLiteral("<i>No approvals</i>"), QStringLiteral("tray"));
        const auto* title = state.findChild<QLabel*>(QStringLiteral("emptyStateTitle"));
        QCOMPARE(title->text(), QStringLiteral("<i>No approvals</i>"));
        QCOMPARE(title->textFormat(), Qt::PlainText);
        // A symbol name that leads to no picture at all would leave a null pixmap in this label.
        QVERIFY(!state.findChild<QLabel*>(QStringLiteral("emptyStateSymbol"))->pixmap().isNull());
    }

    void emptyStateGivesALongMessageItsLines()
    {
        // As a page holds it: a card at the top of a wide column.
        QWidget column;
        auto* layout = new QVBoxLayout(&column);
        layout->addWidget(new ContentCard(new EmptyState(
            QStringLiteral("Select an agent profile from the sidebar to configure its access"),
            QStringLiteral("person.badge.shield.checkmark"))));
        // The stretch takes the spare height, so the card gets only what it asks for. A height
        // hint computed for the wrong width would then cut the message's lines.
        layout->addStretch(1);
        column.resize(900, 600);
        column.show();
        auto* message = column.findChild<QLabel*>(QStringLiteral("emptyStateTitle"));
        QVERIFY(QTest::qWaitForWindowExposed(&column));
        // However the label is placed, every line of its text fits in it.
        QVERIFY(message->height() >= message->heightForWidth(message->width()));
    }

    void emptyStateOffersItsAction()
    {
        EmptyState state(QStringLiteral("No workspaces yet."), QStringLiteral("square.grid.2x2"));
        // The button is made on demand: before setAction there is none to find, so a state without
        // an action shows no dead button.
        QVERIFY(!state.findChild<QPushButton*>(QStringLiteral("emptyStateAction")));
        int runs = 0;
        QPushButton* button = state.setAction(QStringLiteral("Open Workspaces"), [&] { ++runs; });
        // setAction returns the very button that sits in the widget, so callers can adjust it
        // further.
        QCOMPARE(state.findChild<QPushButton*>(QStringLiteral("emptyStateAction")), button);
        QCOMPARE(button->text(), QStringLiteral("Open Workspaces"));
        button->click();
        QCOMPARE(runs, 1);
    }

    void symbolsTheScreensNameAreDrawn_data()
    {
        QTest::addColumn<QString>("name");
        // A row's tag tells where the symbol is used; the value is the name that has to have a
        // drawing of its own.
        QTest::newRow("inbox filter check") << "checkmark";
        QTest::newRow("no approvals") << "checkmark.seal";
        QTest::newRow("no status updates") << "megaphone";
    }

    void symbolsTheScreensNameAreDrawn()
    {
        QFETCH(QString, name);
        // A name without a drawing falls back to a plain circle.
        const QImage fallback = symbolPixmap(u"no.such.symbol", 32, Qt::black).toImage();
        // Size and colour are the same in both calls, so the images can differ only by the shape
        // drawn.
        const QImage drawn = symbolPixmap(name, 32, Qt::black).toImage();
        QVERIFY(drawn != fallback);
    }

    void detailGridKeepsEveryRow()
    {
        // No rows is valid input and creates no labels, not even empty ones.
        DetailGrid empty({});
        QCOMPARE(empty.rowCount(), 0);
        QVERIFY(empty.findChildren<QLabel*>().isEmpty());

        // Two rows are identical on purpose: a grid that stored its rows by label would merge them
        // and report two instead of three.
        DetailGrid grid({{"Path", "/a"}, {"Path", "/a"}, {"Mode", "<b>read</b>"}});
        QCOMPARE(grid.rowCount(), 3);
        // The extra parentheses are needed because the preprocessor splits macro arguments at
        // commas inside braces.
        QCOMPARE(labelTexts(grid, QStringLiteral("detailLabel")),
                 (QStringList{"Path", "Path", "Mode"}));
        QStringList values;
        for (const QTextEdit* value :
             grid.findChildren<QTextEdit*>(QStringLiteral("detailValue"))) {
            // The markup comes back with its tags, so the value was entered as plain text. Parsed
            // as HTML, it would read back as "read".
            values.append(value->toPlainText());
            QVERIFY(value->isReadOnly());
            QVERIFY(value->textInteractionFlags() & Qt::TextSelectableByMouse);
        }
        QCOMPARE(values, (QStringList{"/a", "/a", "<b>read</b>"}));
    }

    void detailGridWrapsALongValueInsideItsColumn_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("path without blanks")
            << QStringLiteral("/Users/owner/Projects/customer-archive/2026/contracts/"
                              "quarterly-review-final.pdf");
        // Sixty-four equal letters offer no word boundary, so the value fits only if lines may
        // break inside a word. The last row covers ordinary breaks at blanks.
        QTest::newRow("fingerprint") << QString(64, QLatin1Char('f'));
        QTest::newRow("words") << QStringLiteral("word ").repeated(40).trimmed();
    }

    void detailGridWrapsALongValueInsideItsColumn()
    {
        QFETCH(QString, value);
        QWidget column;
        // The fixed width and the zero margins give the grid exactly 260 pixels, so a value that
        // does not wrap has no room to spread into.
        column.setFixedWidth(260);
        auto* layout = new QVBoxLayout(&column);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* grid = new DetailGrid({{"Resolved path", value}});
        layout->addWidget(grid);
        layout->addStretch(1);
        column.show();
        QVERIFY(QTest::qWaitForWindowExposed(&column));
        QCOMPARE(column.width(), 260);
        auto* shown = grid->findChild<QTextEdit*>(QStringLiteral("detailValue"));
        QVERIFY(shown);
        QCOMPARE(shown->toPlainText(), value);
        // Every wrapped line of the value is inside the column and inside the value's own box.
        QVERIFY(shown->geometry().right() < column.width());
        // The document's size is fractional and the viewport's is whole, so one pixel is allowed
        // for rounding. Beyond that, text would be cut or need scrolling.
        QVERIFY(shown->document()->size().width() <= shown->viewport()->width() + 1);
        QVERIFY(shown->document()->size().height() <= shown->viewport()->height() + 1);
        // More than one line's height shows that the value really wrapped; the checks above would
        // also pass for a short value on a single line.
        QVERIFY(shown->height() > shown->fontMetrics().lineSpacing());
    }

    void elidingToolButtonGivesWayInANarrowColumn_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("cut");
        QTest::newRow("wide column") << 900 << false;
        QTest::newRow("narrow column") << 160 << true;
    }

    void elidingToolButtonGivesWayInANarrowColumn()
    {
        QFETCH(int, width);
        QFETCH(bool, cut);
        // The title holds a "&" and a dash beyond ASCII, so escaping and eliding are tried on the
        // same text.
        const QString title = QStringLiteral("search_files & more — input schema of a long tool");
        QWidget column;
        column.setFixedWidth(width);
        auto* layout = new QVBoxLayout(&column);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* button = new ElidingToolButton(Qt::ElideMiddle);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        // The arrow takes width beside the text, and the button must allow for it when it works
        // out how much of the title fits.
        button->setArrowType(Qt::RightArrow);
        button->setFullText(title);
        // Left alignment keeps the button at its own preferred width instead of stretching it over
        // the column, so the wide case tests the size hint as well.
        layout->addWidget(button, 0, Qt::AlignLeft);
        layout->addStretch(1);
        column.show();
        QVERIFY(QTest::qWaitForWindowExposed(&column));
        QCOMPARE(column.width(), width);
        QVERIFY(button->geometry().right() < width);
        // The full text and the accessible name keep the single "&" and the whole title; doubling
        // and eliding touch only the displayed text.
        QCOMPARE(button->fullText(), title);
        QCOMPARE(button->accessibleName(), title);
        QVERIFY(button->toolTip().contains(QStringLiteral("search_files")));
        // A "&" from data is shown, never a mnemonic.
        QCOMPARE(button->text().contains(QStringLiteral("…")), cut);
        // The whole text is compared only when nothing is cut, since the place of the ellipsis
        // depends on the font.
        if (!cut) {
            QCOMPARE(button->text(),
                     QStringLiteral("search_files && more — input schema of a long tool"));
        }
    }

    void wrappingPushButtonKeepsItsWholeTitle_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("lines");
        QTest::newRow("wide row") << 900 << 1;
        // The number is a lower bound: how many lines the title takes at 150 pixels depends on the
        // font, but one is not enough.
        QTest::newRow("narrow row") << 150 << 2;
    }

    void wrappingPushButtonKeepsItsWholeTitle()
    {
        QFETCH(int, width);
        QFETCH(int, lines);
        const QString title = QStringLiteral("Reload saved settings (discard & keep nothing)");
        QWidget row;
        row.setFixedWidth(width);
        auto* layout = new QVBoxLayout(&row);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* button = new WrappingPushButton(title);
        layout->addWidget(button);
        layout->addStretch(1);
        row.show();
        QVERIFY(QTest::qWaitForWindowExposed(&row));
        QCOMPARE(row.width(), width);
        QVERIFY(button->geometry().right() < width);
        QCOMPARE(button->fullText(), title);
        QCOMPARE(button->accessibleName(), title);
        QVERIFY(button->text().count(QLatin1Char('\n')) + 1 >= lines);
        // The lower bound alone would let the wide button break its title as well; this check
        // requires a break exactly when more than one line is expected.
        QCOMPARE(button->text().count(QLatin1Char('\n')) > 0, lines > 1);
        // Every word is shown, a "&" from data as itself.
        QString shown = button->text();
        // Undoes what the button does for display: a line break stands in place of a blank, and
        // "&&" stands for one "&". What is left must equal the title, so no word was lost or cut.
        shown.replace(QLatin1Char('\n'), QLatin1Char(' '))
            .replace(QStringLiteral("&&"), QStringLiteral("&"));
        QCOMPARE(shown, title);
        // The button has to claim the height its lines need at the width it got, or the lower ones
        // would be clipped.
        QVERIFY(button->height() >= button->heightForWidth(button->width()));
    }

    void adaptiveRowStacksWhenNarrow_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("stacked");
        // The widths lie well to either side of the 420 given to the row; its behaviour at exactly
        // 420 is not pinned down.
        QTest::newRow("beside") << 600 << false;
        QTest::newRow("below") << 300 << true;
    }

    void adaptiveRowStacksWhenNarrow()
    {
        QFETCH(int, width);
        QFETCH(bool, stacked);
        QWidget column;
        column.setFixedWidth(width);
        auto* layout = new QVBoxLayout(&column);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* row = new AdaptiveRow(420, 10);
        auto* text = new QLabel(QStringLiteral("A card's text"));
        auto* buttons = new QPushButton(QStringLiteral("A button with a long title"));
        // The order of adding decides the place: the text comes first and takes the spare width,
        // and the button follows beside it or below it.
        row->addItem(text, 1);
        row->addItem(buttons, 0);
        layout->addWidget(row);
        column.show();
        QVERIFY(QTest::qWaitForWindowExposed(&column));
        QCOMPARE(column.width(), width);
        QCOMPARE(row->isStacked(), stacked);
        // The reported state has to match the real geometry: the button's top is lower than the
        // text's exactly when the row is stacked.
        QCOMPARE(buttons->geometry().top() > text->geometry().top(), stacked);
        QVERIFY(buttons->geometry().right() < width);
    }

    void disclosureCardTogglesOnlyFromItsButton()
    {
        // The flag lives here and not in the card, which reads it through the first function of
        // the binding and writes it through the second. The counters show how often the card
        // writes and builds.
        bool expanded = false;
        int writes = 0;
        int summaryBuilds = 0;
        int detailBuilds = 0;
        // Made outside the builder so that the test has a pointer to click on; the builder hands
        // over this one label and must therefore run only once.
        auto* summary = new QLabel(QStringLiteral("Summary"));
        DisclosureCard card(
            DisclosureBinding{[&expanded] { return expanded; },
                              [&](bool value) {
                                  ++writes;
                                  expanded = value;
                              }},
            [&] {
                ++summaryBuilds;
                return summary;
            },
            [&] {
                ++detailBuilds;
                return new QLabel(QStringLiteral("Details"));
            });
        card.resize(300, 200);
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        QCOMPARE(summaryBuilds, 1);
        // The details are built although the card starts collapsed, so being hidden is a matter of
        // visibility and not of a missing widget.
        QCOMPARE(detailBuilds, 1);
        QVERIFY(!card.isShowingDetails());
        QCOMPARE(card.button()->accessibleName(), QStringLiteral("Show details"));
        QCOMPARE(card.button()->angle(), 0.0);

        // A click on the summary must not reach the flag: text in a card can be clicked without
        // opening it.
        QTest::mouseClick(summary, Qt::LeftButton);
        QCOMPARE(writes, 0);
        QVERIFY(!card.isShowingDetails());

        QTest::mouseClick(card.button(), Qt::LeftButton);
        // One click makes one write. A second write would flip the flag back or repeat the
        // caller's work.
        QCOMPARE(writes, 1);
        QVERIFY(expanded);
        QVERIFY(card.isShowingDetails());
        QCOMPARE(card.button()->accessibleName(), QStringLiteral("Hide details"));
        // The arrow may take time to turn from 0 to 90 degrees, so this check retries, while the
        // flag and the details follow the click at once.
        QTRY_COMPARE(card.button()->angle(), 90.0);

        QTest::mouseClick(card.button(), Qt::LeftButton);
        QCOMPARE(writes, 2);
        QVERIFY(!expanded);
        QVERIFY(!card.isShowingDetails());

        // The flag belongs to the caller: a change made elsewhere shows after a refresh.
        expanded = true;
        card.refresh();
        QVERIFY(card.isShowingDetails());
        // After a refresh the arrow is compared without waiting, so it has to be at its final
        // angle when refresh() returns.
        QCOMPARE(card.button()->angle(), 90.0);
        // Toggling and refreshing reuse the summary that was built first.
        QCOMPARE(summaryBuilds, 1);
    }

    void contentCardHoldsContent()
    {
        auto* content = new QLabel(QStringLiteral("x"));
        ContentCard card(content);
        QCOMPARE(card.content(), content);
        // The card becomes the parent of its content, so the widget is deleted along with the
        // card.
        QCOMPARE(content->parentWidget(), &card);
    }

    void pageWithoutContextShowsNoBadge()
    {
        auto model = modelWithProfiles();
        // A profile is selected on purpose: the badge is missing because of the false passed to
        // the page, not for want of a selection.
        model->setSelectedAccessProfileID(QStringLiteral("alpha"));
        // Null is accepted for both the actions and the content.
        Page page(model.get(), QStringLiteral("Folders"), QString(), false, nullptr, nullptr);
        QVERIFY(page.badge() == nullptr);
        QCOMPARE(page.windowTitle(), QStringLiteral("Folders"));
        // The subtitle's label exists even without a text, so the list holds one empty string and
        // is not empty itself.
        QCOMPARE(labelTexts(page, QStringLiteral("pageSubtitle")), QStringList{QString()});
    }

    void pageBadgeFollowsTheSelection()
    {
        auto model = modelWithProfiles();
        // Without a loaded state no id could be matched to a profile, and the checks after the
        // selection would fail for the wrong reason.
        QVERIFY(model->state());
        // The page is declared after the model and so is destroyed before it; the badge follows
        // the model for as long as it lives.
        Page page(model.get(), QStringLiteral("<b>Folders</b>"), QStringLiteral("Granted"), true,
                  new QWidget, new QWidget);
        QCOMPARE(labelTexts(page, QStringLiteral("pageTitle")),
                 QStringList{QStringLiteral("<b>Folders</b>")});
        ProfileContextBadge* badge = page.badge();
        QVERIFY(badge);
        // Nothing is selected yet, although two profiles exist: the badge asks for a choice and
        // does not pick the first.
        QCOMPARE(badge->text(), QStringLiteral("Select a Profile"));
        QCOMPARE(badge->dotColor(), semanticColor(SemanticColor::orange, badge->palette()));
        QCOMPARE(badge->accessibleName(), QStringLiteral("No agent profile selected"));

        // The badge has changed by the time the setter returns, so no event loop is needed between
        // the selection and the checks.
        model->setSelectedAccessProfileID(QStringLiteral("beta"));
        QCOMPARE(badge->text(), QStringLiteral("beta"));
        QCOMPARE(badge->dotColor(), semanticColor(SemanticColor::green, badge->palette()));
        QCOMPARE(badge->accessibleName(), QStringLiteral("Selected profile: beta"));

        // No profile in the state has this id. The badge treats it like no selection and does not
        // show the raw id or keep "beta".
        model->setSelectedAccessProfileID(QStringLiteral("gone"));
        QCOMPARE(badge->text(), QStringLiteral("Select a Profile"));
    }
};

QUORVEL_QTEST_SUITE(SharedViewsTest)
#include "test_shared_views.moc"
