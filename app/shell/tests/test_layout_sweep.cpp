// Every page of the app, laid out in a narrow window and at the default size over a state whose
// names, titles, labels and paths are 200 characters long: the window keeps the width it was
// given, nothing reaches past the right edge of what shows it, and every label showing data shows
// it as plain text. Cards that open show their details for the check; the sheets a page's "New",
// "Add" and "Edit" buttons open are checked the same way against the window they open over.

#include "app/model/tests/support/StateFixture.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/AppDestination.h"
#include "app/ui/DisclosureCard.h"
#include "app/ui/tests/support/PageHarness.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSet>
#include <QTest>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

using namespace quorvel::app;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::JSONValue;

namespace {

// Keys whose values a person reads and an agent or the owner chooses freely.
const QSet<QString> sweepLongKeys{"name",
                                  "title",
                                  "summary",
                                  "label",
                                  "context_label",
                                  "agent_label",
                                  "path",
                                  "resolved_path",
                                  "requested_path",
                                  "description",
                                  "local_path_hint",
                                  "client_name",
                                  "display_name",
                                  "resource_id",
                                  "github_repo_full_name",
                                  "operation_id_label",
                                  "body"};

// A readable text of exactly 200 characters that starts with what it replaces; paths keep their
// slashes and have none of the blanks a label could wrap at.
std::string sweepLongText(const std::string& original, bool path)
{
    std::string text = original;
    const std::string filler = path ? "/very-long-folder-name" : " long words of a label";
    while (text.size() < 200) {
        text += filler;
    }
    return text.substr(0, 200);
}

void sweepLengthen(boost::json::value& value)
{
    if (auto* object = value.if_object()) {
        for (auto& [key, item] : *object) {
            const QString name = QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
            if (item.is_string() && sweepLongKeys.contains(name)) {
                const std::string original(item.get_string());
                item = sweepLongText(original, name.contains(QStringLiteral("path")) ||
                                                   original.starts_with('/'));
            } else {
                sweepLengthen(item);
            }
        }
    } else if (auto* array = value.if_array()) {
        for (auto& item : *array) {
            sweepLengthen(item);
        }
    }
}

JSONValue sweepLongState()
{
    boost::json::value state = *StateFixture::complete().json().toJson();
    sweepLengthen(state);
    return *JSONValue::fromJson(state);
}

// True when `widget` is drawn inside a scroll area other than the page's own (a table, a text
// view): what lies past that area's edge scrolls there.
bool sweepInsideInnerScrollArea(const QWidget* widget, const QWidget* page)
{
    for (const QWidget* parent = widget->parentWidget(); parent && parent != page;
         parent = parent->parentWidget()) {
        const auto* area = qobject_cast<const QAbstractScrollArea*>(parent);
        if (area && !qobject_cast<const QScrollArea*>(area)) {
            return true;
        }
        const auto* scroll = qobject_cast<const QScrollArea*>(parent);
        if (scroll && scroll->objectName() != QLatin1String("pageScrollArea") &&
            scroll->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff) {
            return true;
        }
    }
    return false;
}

QString sweepDescribe(const QWidget* widget)
{
    QString text = QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char(' ') +
                   widget->objectName();
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        text += QStringLiteral(" \"") + label->text().left(40) + QLatin1Char('"');
    }
    return text;
}

// What reaches past the right edge of `root` or shows data as anything but plain text.
QStringList sweepFaults(QWidget* root)
{
    QStringList faults;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(root) || widget->width() <= 0 ||
            sweepInsideInnerScrollArea(widget, root)) {
            continue;
        }
        const int right = widget->mapTo(root, QPoint(widget->width(), 0)).x();
        if (right > root->width()) {
            faults.append(
                QStringLiteral("past the right edge (%1 > %2): ").arg(right).arg(root->width()) +
                sweepDescribe(widget));
        }
        if (const auto* label = qobject_cast<const QLabel*>(widget)) {
            // A label showing data holds a piece of a lengthened value.
            const bool showsData = label->text().contains(QStringLiteral("long words")) ||
                                   label->text().contains(QStringLiteral("long-folder"));
            if (showsData && label->textFormat() != Qt::PlainText) {
                faults.append(QStringLiteral("not plain text: ") + sweepDescribe(widget));
            }
        }
    }
    return faults;
}

// Opens every card that opens, so its details are laid out too.
void sweepOpenCards(PageHarness& harness)
{
    for (auto* card : ui::testing::widgetsOfType<ui::DisclosureCard>(harness.page())) {
        if (!card->isShowingDetails() && card->button()->isVisible()) {
            card->button()->click();
        }
    }
    harness.settle();
}

} // namespace

class LayoutSweepTest final : public QObject
{
    Q_OBJECT

private slots:
    void everyPageFitsItsWindow_data()
    {
        QTest::addColumn<int>("destination");
        QTest::addColumn<int>("width");
        for (ui::AppDestination destination : ui::allDestinations()) {
            for (int width : {600, 1000}) {
                QTest::addRow("%s at %d", qPrintable(ui::rawValue(destination)), width)
                    << static_cast<int>(destination) << width;
            }
        }
    }

    void everyPageFitsItsWindow()
    {
        QFETCH(int, destination);
        QFETCH(int, width);
        PageHarness harness;
        harness.actions.stateJSON = sweepLongState();
        harness.actions.installState();
        harness.settle();
        harness.selectProfile(QStringLiteral("writer"));
        harness.show(static_cast<ui::AppDestination>(destination), QSize(width, 800));
        sweepOpenCards(harness);
        QTest::qWait(0);
        harness.settle();

        QWidget* window = harness.window();
        QStringList faults;
        if (window->width() != width) {
            faults.append(QStringLiteral("the window widened to %1").arg(window->width()));
            // The innermost widgets that ask for more than the window was given.
            for (QWidget* widget : window->findChildren<QWidget*>()) {
                if (!widget->isVisibleTo(window) ||
                    widget->minimumSizeHint().width() <= width - 40) {
                    continue;
                }
                bool innermost = true;
                for (QWidget* child : widget->findChildren<QWidget*>()) {
                    if (child->isVisibleTo(window) &&
                        child->minimumSizeHint().width() > width - 40) {
                        innermost = false;
                        break;
                    }
                }
                if (innermost) {
                    faults.append(
                        QStringLiteral("asks for %1: ").arg(widget->minimumSizeHint().width()) +
                        sweepDescribe(widget));
                }
            }
        }
        faults += sweepFaults(window);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.mid(0, 40).join(QLatin1Char('\n'))));
    }

    // The sheets the pages open from their buttons ("New …", "Add …", "Edit", …) fit the window
    // they open over and follow the same rules.
    void everySheetFitsItsWindow_data() { everyPageFitsItsWindow_data(); }

    void everySheetFitsItsWindow()
    {
        QFETCH(int, destination);
        QFETCH(int, width);
        PageHarness harness;
        harness.actions.stateJSON = sweepLongState();
        harness.actions.installState();
        harness.settle();
        harness.selectProfile(QStringLiteral("writer"));
        harness.show(static_cast<ui::AppDestination>(destination), QSize(width, 800));
        sweepOpenCards(harness);

        static const QRegularExpression opener(
            QStringLiteral("^(New|Add|Edit|Change|Configure|Set up)\\b"));
        QList<QPointer<QPushButton>> openers;
        for (QPushButton* button : harness.page()->findChildren<QPushButton*>()) {
            QString text = button->text();
            text.remove(QLatin1Char('&'));
            if (button->isVisibleTo(harness.window()) && button->isEnabled() &&
                opener.match(text).hasMatch()) {
                openers.append(button);
            }
        }
        QStringList faults;
        for (const QPointer<QPushButton>& button : openers) {
            if (!button || !button->isVisibleTo(harness.window()) || !button->isEnabled()) {
                continue;
            }
            const QString title = button->text();
            button->click();
            harness.settle();
            for (QWidget* top : QApplication::topLevelWidgets()) {
                auto* sheet = qobject_cast<QDialog*>(top);
                if (!sheet || !sheet->isVisible() || qobject_cast<QMessageBox*>(sheet)) {
                    continue;
                }
                if (sheet->width() > width) {
                    faults.append(
                        QStringLiteral("%1: the sheet is %2 wide").arg(title).arg(sheet->width()));
                }
                for (const QString& fault : sweepFaults(sheet)) {
                    faults.append(title + QStringLiteral(": ") + fault);
                }
                delete sheet;
            }
            harness.settle();
        }
        QVERIFY2(faults.isEmpty(), qPrintable(faults.mid(0, 40).join(QLatin1Char('\n'))));
    }
};

QUORVEL_QTEST_SUITE(LayoutSweepTest)

#include "test_layout_sweep.moc"
