// Every page and sheet of the app over a state in which every text an agent or a local server
// chose is a hostile sample (tests/support/SweepCatalogue.h: names with invisible, format,
// direction and control characters, characters that draw blank or as one box for many,
// look-alike letters and names longer than any row, and the owner's records named so too): no
// label, button, text view, tooltip or table cell shows such a character as it is, apart from the
// isolates that keep a value from reordering the words around it, and every approval card shows
// the exact path, whole, escaped and monospaced. Cards that open show their details for the
// check, and pages are also checked in the states a card opens inside itself.

#include <memory>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextEdit>

#include <boost/json.hpp>

#include "app/connectors/ConnectorBox.h"
#include "app/model/tests/support/StateFixture.h"
#include "app/operations/InboxCards.h"
#include "app/shell/tests/support/SweepCatalogue.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DisclosureCard.h"
#include "app/ui/LongTextView.h"
#include "app/ui/OutsideText.h"
#include "app/ui/WrappingText.h"
#include "app/ui/tests/support/PageHarness.h"

using namespace quorvel::app;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::AppDestination;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::JSONValue;

namespace {

JSONValue hostileState()
{
    boost::json::value state = *StateFixture::complete().json().toJson();
    shell::testing::addSweepCatalogueConnectors(state.as_object(), "writer");
    shell::testing::addSweepHostileTexts(state.as_object(), "writer");
    shell::testing::addSweepHostileOwnerNames(state.as_object());
    return *JSONValue::fromJson(state);
}

// The first character of `text` that hides or moves text and shows as it is, as "U+XXXX";
// empty when none. U+2068 and U+2069 pass as balanced pairs (a value isolated in a sentence),
// and so does U+2066 with its U+2069 (a path whose names are isolated each), an opening mark
// alone too (the end of its value was cut); LF passes, and in text of several lines
// TAB, CR LF and the document's own paragraph breaks.
QString hostileRawCharacter(const QString& text, bool lines)
{
    int open = 0;
    for (qsizetype index = 0; index < text.size(); ++index) {
        char32_t c = text.at(index).unicode();
        if (text.at(index).isHighSurrogate() && index + 1 < text.size() &&
            text.at(index + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(index), text.at(index + 1));
            ++index;
        }
        if (c == 0x2068 || c == 0x2066) {
            ++open;
            continue;
        }
        if (c == 0x2069 && open > 0) {
            --open;
            continue;
        }
        if (c == u'\n' ||
            (lines && (c == u'\t' || c == QChar::ParagraphSeparator ||
                       (c == u'\r' && index + 1 < text.size() && text.at(index + 1) == u'\n')))) {
            continue;
        }
        const QChar::Category category = QChar::category(c);
        // Besides what hides or moves text, what draws as a blank or as the same box as others.
        const bool hidden = category == QChar::Other_Format || category == QChar::Other_Control ||
                            category == QChar::Separator_Line ||
                            category == QChar::Separator_Paragraph || c == 0x2069 ||
                            (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) ||
                            category == QChar::Other_PrivateUse ||
                            category == QChar::Other_NotAssigned || c == 0x2800;
        if (hidden) {
            return QStringLiteral("U+%1").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0'));
        }
    }
    return {};
}

QString hostileDescribe(const QWidget* widget)
{
    QString name = QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char(' ') +
                   widget->objectName();
    for (const QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
        if (!up->objectName().isEmpty()) {
            return name + QStringLiteral(" in ") + up->objectName();
        }
    }
    return name;
}

// What shows a hidden character as it is, anywhere in `root`.
QStringList hostileFaults(QWidget* root)
{
    QStringList faults;
    auto check = [&faults](const QWidget* widget, const QString& what, const QString& text,
                           bool lines) {
        const QString raw = hostileRawCharacter(text, lines);
        if (!raw.isEmpty()) {
            faults.append(raw + QStringLiteral(" in the ") + what + QStringLiteral(" of ") +
                          hostileDescribe(widget) + QStringLiteral(": ") +
                          text.left(80).toHtmlEscaped());
        }
    };
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(root)) {
            continue;
        }
        check(widget, QStringLiteral("tooltip"), widget->toolTip(), true);
        check(widget, QStringLiteral("accessible name"), widget->accessibleName(), false);
        check(widget, QStringLiteral("accessible description"), widget->accessibleDescription(),
              true);
        check(widget, QStringLiteral("window title"), widget->windowTitle(), false);
        if (const auto* field = qobject_cast<const QLineEdit*>(widget)) {
            check(widget, QStringLiteral("placeholder"), field->placeholderText(), false);
            if (field->isReadOnly()) {
                check(widget, QStringLiteral("text"), field->text(), false);
            }
        }
        if (const auto* box = qobject_cast<const QComboBox*>(widget)) {
            for (int item = 0; item < box->count(); ++item) {
                check(widget, QStringLiteral("choice"), box->itemText(item), false);
                check(widget, QStringLiteral("choice tooltip"),
                      box->itemData(item, Qt::ToolTipRole).toString(), true);
            }
        }
        if (const auto* label = qobject_cast<const QLabel*>(widget)) {
            check(widget, QStringLiteral("text"), label->text(), label->wordWrap());
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
            check(widget, QStringLiteral("title"), button->text(), false);
        } else if (const auto* view = dynamic_cast<const ui::LongTextView*>(widget)) {
            check(widget, QStringLiteral("text"), view->longText(), true);
        } else if (const auto* text = qobject_cast<const QPlainTextEdit*>(widget);
                   text && text->isReadOnly()) {
            check(widget, QStringLiteral("text"), text->document()->toRawText(), true);
        } else if (const auto* rich = qobject_cast<const QTextEdit*>(widget);
                   rich && rich->isReadOnly()) {
            check(widget, QStringLiteral("text"), rich->document()->toRawText(), true);
        } else if (const auto* items = qobject_cast<const QAbstractItemView*>(widget);
                   items && items->model()) {
            const QAbstractItemModel* model = items->model();
            for (int row = 0; row < std::min(model->rowCount(), 200); ++row) {
                for (int column = 0; column < model->columnCount(); ++column) {
                    const QModelIndex index = model->index(row, column);
                    check(widget, QStringLiteral("cell"), index.data(Qt::DisplayRole).toString(),
                          false);
                    check(widget, QStringLiteral("cell tooltip"),
                          index.data(Qt::ToolTipRole).toString(), true);
                }
            }
        }
    }
    return faults;
}

void hostileOpenCards(PageHarness& h, QWidget* page)
{
    for (int round = 0; round < 3; ++round) {
        bool opened = false;
        for (auto* box : ui::testing::widgetsOfType<connectors::ConnectorBox>(page)) {
            if (!box->isExpanded()) {
                box->setExpanded(true);
                opened = true;
            }
        }
        for (auto* card : ui::testing::widgetsOfType<ui::DisclosureCard>(page)) {
            if (!card->isShowingDetails() && card->button()->isVisible()) {
                card->button()->click();
                opened = true;
            }
        }
        h.settle();
        if (!opened) {
            break;
        }
    }
}

struct HostileRig
{
    PageHarness h;

    HostileRig()
    {
        h.actions.stateJSON = hostileState();
        h.actions.installState();
        h.settle();
        h.selectProfile(QStringLiteral("writer"));
    }

    QWidget* show(AppDestination destination)
    {
        QWidget* page = h.show(destination, QSize(1100, 900));
        hostileOpenCards(h, page);
        return page;
    }
};

} // namespace

class OutsideTextSweepTest final : public QObject
{
    Q_OBJECT

private slots:
    void noScreenShowsAHiddenCharacter_data()
    {
        QTest::addColumn<int>("destination");
        QTest::addColumn<QString>("state");
        for (AppDestination destination : ui::allDestinations()) {
            QTest::newRow(qPrintable(QStringLiteral("page ") + ui::rawValue(destination)))
                << static_cast<int>(destination) << QString();
        }
        for (const auto& state : shell::testing::sweepCataloguePageStates()) {
            QTest::newRow(qPrintable(QStringLiteral("page ") + state.name))
                << static_cast<int>(state.destination) << state.name;
        }
    }

    void noScreenShowsAHiddenCharacter()
    {
        QFETCH(int, destination);
        QFETCH(QString, state);
        HostileRig rig;
        QWidget* page = rig.show(static_cast<AppDestination>(destination));
        QVERIFY(page);
        for (const auto& pageState : shell::testing::sweepCataloguePageStates()) {
            if (pageState.name == state) {
                QVERIFY2(pageState.prepare(page), "the state has nothing to open it on");
                rig.h.settle();
                hostileOpenCards(rig.h, page);
            }
        }
        const QStringList faults = hostileFaults(page);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.mid(0, 30).join(QLatin1Char('\n'))));
    }

    void noSheetShowsAHiddenCharacter_data()
    {
        QTest::addColumn<QString>("sheet");
        for (const auto& sheet : shell::testing::sweepCatalogueSheets()) {
            QTest::newRow(qPrintable(sheet.name)) << sheet.name;
        }
        QTest::newRow("pairing, a hostile app name") << QStringLiteral("hostile pairing");
    }

    void noSheetShowsAHiddenCharacter()
    {
        QFETCH(QString, sheet);
        HostileRig rig;
        rig.show(AppDestination::overview);
        std::unique_ptr<QDialog> shown;
        if (sheet == QStringLiteral("hostile pairing")) {
            shown.reset(shell::makePairingSheet(
                rig.h.window(), rig.h.context(),
                AppPairingRequest{"request-1", shell::testing::sweepHostileNames()[4], "AB\u202ECD",
                                  "2026-05-04T11:00:00Z"}));
        }
        for (const auto& entry : shell::testing::sweepCatalogueSheets()) {
            if (entry.name == sheet) {
                shown.reset(entry.open(rig.h.context(), rig.h.window()));
            }
        }
        QVERIFY2(shown, "the state has nothing for the sheet to show");
        shown->show();
        rig.h.settle();
        hostileOpenCards(rig.h, shown.get());
        const QStringList faults = hostileFaults(shown.get());
        QVERIFY2(faults.isEmpty(), qPrintable(faults.mid(0, 30).join(QLatin1Char('\n'))));
    }

    // Each request's card names the path that runs, whole and escaped, in the monospaced font.
    void everyApprovalCardShowsTheExactPath()
    {
        HostileRig rig;
        QWidget* page = rig.show(AppDestination::inbox);
        const auto cards = ui::testing::widgetsOfType<operations::ApprovalCard>(page);
        const std::vector<std::string> names = shell::testing::sweepHostileNames();
        QCOMPARE(cards.size(), static_cast<qsizetype>(names.size()));
        QStringList shown;
        for (operations::ApprovalCard* card : cards) {
            QStringList exact;
            for (auto* value : card->findChildren<ui::WrappingText*>()) {
                if (value->accessibleName() == QStringLiteral("Exact path")) {
                    exact.append(value->text());
                    QCOMPARE(value->font().family(),
                             QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
                }
            }
            QCOMPARE(exact.size(), 1);
            // The marks that keep each name of the path in its place show nothing.
            shown.append(ui::withoutIsolates(exact.front()));
        }
        for (const std::string& name : names) {
            QString expected;
            for (const QChar c : QString::fromStdString("/home/sam/granted/" + name)) {
                const QChar::Category category = c.category();
                if (category == QChar::Other_Format || category == QChar::Other_Control ||
                    category == QChar::Separator_Line || category == QChar::Separator_Paragraph ||
                    (c.unicode() >= 0xFE00 && c.unicode() <= 0xFE0F)) {
                    expected += QStringLiteral("\u27E6U+") +
                                QString::number(c.unicode(), 16).toUpper().rightJustified(4, u'0') +
                                QChar(0x27E7);
                } else {
                    expected += c;
                }
            }
            QVERIFY2(shown.contains(expected), qPrintable(expected));
        }
    }
};

QUORVEL_QTEST_SUITE(OutsideTextSweepTest)
#include "test_outside_text_sweep.moc"
