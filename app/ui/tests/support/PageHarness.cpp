/*
 * Shows one application page at a time in a bare window and works it with mouse and key events, so
 * tests can act on it as a person would. show() builds the page from context(), the find methods
 * search the window and the other visible top-level widgets, and click(), flip(), pick() and
 * type() act on a widget the caller passes in. Actions end in settle(), which gives queued work
 * and running tasks a chance to finish before the caller looks.
 */
#include "app/ui/tests/support/PageHarness.h"

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "app/shell/Pages.h"
#include "app/ui/Tasks.h"
#include "app/ui/ToggleSwitch.h"

namespace quorvel::app::ui::testing {

namespace {

// isVisible() needs the ancestors shown too, so nothing inside the window is found before show().
bool isShown(const QWidget* widget)
{
    return widget->isVisible();
}

// Gives the text as the widget holds it: a WrappingPushButton wrapped on two lines has a line
// break in it, so its whole title matches only by accessible name. Other kinds of widget give an
// empty string.
QString shownText(const QWidget* widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        return label->text();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        return button->text();
    }
    if (const auto* field = qobject_cast<const QLineEdit*>(widget)) {
        return field->text();
    }
    return {};
}

} // namespace

PageHarness::PageHarness() : m_window(std::make_unique<QWidget>())
{
    new QVBoxLayout(m_window.get());
    m_window->layout()->setContentsMargins(0, 0, 0, 0);
}

PageHarness::~PageHarness()
{
    // Sheets and pages go before the model they observe.
    m_window.reset();
    // Runs while the members still exist, so tasks that finish now can still reach actions.
    settle();
}

PageContext PageHarness::context()
{
    PageContext context;
    context.model = actions.model.get();
    // Records the destination and leaves the page as it is. The callback holds this, so it must
    // not be called once the harness is gone.
    context.navigate = [this](AppDestination destination) { navigations.push_back(destination); };
    context.platform = actions.platform;
    context.fileDialogs = fileDialogs;
    context.clock = actions.clock;
    context.now = now;
    context.bundleDirectory = bundleDirectory;
    context.bridgeDataHome = bridgeDataHome;
    return context;
}

void PageHarness::installState(const app::testing::StateFixture& fixture)
{
    actions.stateJSON = fixture.json();
    actions.installState();
    settle();
}

void PageHarness::selectProfile(const QString& profileID)
{
    actions.model->setSelectedAccessProfileID(profileID);
    settle();
}

// Deletes the page shown before, so widgets found in it must not be used again. Returns null, with
// the window left empty, when makePage() gives no page.
QWidget* PageHarness::show(AppDestination destination, QSize size)
{
    if (m_page) {
        delete m_page;
    }
    m_page = shell::makePage(destination, context());
    if (m_page) {
        m_window->layout()->addWidget(m_page);
    }
    m_window->resize(size);
    m_window->show();
    settle();
    return m_page;
}

void PageHarness::settle()
{
    // Tasks waiting on held calls never end; stop once nothing moves.
    for (int round = 0; round < 20; ++round) {
        // Qualified because a plain settle() would call this method again. After twenty rounds the
        // loop gives up, even with tasks still running.
        platform::testing::settle();
        if (runningTaskCount() == 0) {
            break;
        }
    }
}

std::vector<QWidget*> PageHarness::roots() const
{
    std::vector<QWidget*> result;
    if (m_window) {
        result.push_back(m_window.get());
    }
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top != m_window.get() && top->isVisible()) {
            result.push_back(top);
        }
    }
    return result;
}

QWidget* PageHarness::findByText(const QString& text) const
{
    for (QWidget* root : roots()) {
        for (QWidget* widget : root->findChildren<QWidget*>()) {
            if (isShown(widget) && shownText(widget) == text) {
                return widget;
            }
        }
    }
    return nullptr;
}

QWidget* PageHarness::findByAccessibleName(const QString& name) const
{
    for (QWidget* root : roots()) {
        for (QWidget* widget : root->findChildren<QWidget*>()) {
            if (isShown(widget) && widget->accessibleName() == name) {
                return widget;
            }
        }
    }
    return nullptr;
}

QStringList PageHarness::visibleLabelTexts(QWidget* within) const
{
    QStringList texts;
    // Without a widget only the harness window is searched, not the other roots.
    QWidget* root = within ? within : m_window.get();
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (isShown(label) && !label->text().isEmpty()) {
            texts.append(label->text());
        }
    }
    return texts;
}

void PageHarness::click(QAbstractButton* button)
{
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
}

void PageHarness::flip(ToggleSwitch* toggle)
{
    QTest::mouseClick(toggle, Qt::LeftButton);
    settle();
}

void PageHarness::pick(QComboBox* box, const QString& itemText)
{
    const int index = box->findText(itemText);
    if (index < 0) {
        return;
    }
    // As a person picks: the choice emits activated(), which programmatic sets never do.
    box->setCurrentIndex(index);
    // Sent after the index is set, so a handler reads the new one, and also when the item was
    // already current.
    emit box->activated(index);
    settle();
}

// The first key replaces the selected text: "45" typed over "30" makes the field read "4", then
// "45". No Return is sent, so a field that commits on Return or on losing focus still waits for
// that.
void PageHarness::type(QLineEdit* field, const QString& text)
{
    field->setFocus();
    field->selectAll();
    if (text.isEmpty()) {
        QTest::keyClick(field, Qt::Key_Backspace);
    }
    for (const QChar character : text) {
        if (character.isPrint()) {
            QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(character),
                                Qt::NoModifier);
        } else {
            // No key types a line break or tab into a line edit; pasting does, and insert() is
            // the edit a paste makes (textEdited fires).
            field->insert(QString(character));
        }
    }
    settle();
}

} // namespace quorvel::app::ui::testing
