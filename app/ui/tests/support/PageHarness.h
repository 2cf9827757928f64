#pragma once

// Pages under test: the real AppModel over the action harness's scripted core (script, hold,
// exchange()), a recording navigate, the recording platform services and scripted file dialogs.
// Pages are built through the app's makePage(), shown in a window offscreen, and driven the way
// a person would: find by object name, text or accessible name; click, flip, pick, type (with
// key clicks, so textEdited fires). settle() runs the event loop until every task a screen
// started has ended (or nothing moves any more, for held calls).

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <vector>

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QWidget>

#include "app/model/tests/support/ActionHarness.h"
#include "app/ui/PageContext.h"
#include "app/ui/tests/support/ScriptedFileDialogs.h"

namespace quorvel::app::ui {
class ToggleSwitch;
} // namespace quorvel::app::ui

namespace quorvel::app::ui::testing {

// The descendants of `root` of the class T, in tree order. The shared widgets carry no Q_OBJECT
// (findChildren<T*>() would take any QAbstractButton for a ToggleSwitch), so this checks the C++
// type.
template <typename T> QList<T*> widgetsOfType(const QObject* root)
{
    QList<T*> found;
    for (QObject* child : root->findChildren<QObject*>()) {
        if (auto* typed = dynamic_cast<T*>(child)) {
            found.append(typed);
        }
    }
    return found;
}

class PageHarness final
{
public:
    PageHarness();
    ~PageHarness();

    app::testing::ActionHarness actions;
    std::shared_ptr<ScriptedFileDialogs> fileDialogs = std::make_shared<ScriptedFileDialogs>();
    std::vector<AppDestination> navigations;
    // The wall-clock date pages read; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> now;
    // The bundle pages are told the app runs from; empty (outside a bundle) unless set.
    std::filesystem::path bundleDirectory;
    // Handed to pages as the data home the stdio bridge must be given.
    std::optional<std::string> bridgeDataHome;

    AppModel& model() { return *actions.model; }
    PageContext context();

    // Installs the fixture's state through a refresh and forgets the calls made so far.
    void installState(const app::testing::StateFixture& fixture);
    void selectProfile(const QString& profileID);

    // Builds the destination's page through makePage() and shows it in the harness's window.
    QWidget* show(AppDestination destination, QSize size = QSize(1000, 800));
    QWidget* page() const { return m_page; }
    QWidget* window() const { return m_window.get(); }

    void settle();

    // Searches the page, then every top-level widget (sheets, alerts). T is checked by
    // qobject_cast: for the shared widgets without Q_OBJECT, the object name decides.
    template <typename T = QWidget> T* find(const QString& objectName) const
    {
        for (QWidget* root : roots()) {
            if (auto* found = root->findChild<T*>(objectName)) {
                return found;
            }
            if (root->objectName() == objectName) {
                if (auto* self = qobject_cast<T*>(root)) {
                    return self;
                }
            }
        }
        return nullptr;
    }
    // A visible button, label or field showing exactly this text; null when none.
    QWidget* findByText(const QString& text) const;
    // A visible widget with exactly this accessible name; null when none.
    QWidget* findByAccessibleName(const QString& name) const;
    // Every visible widget's text among labels, in order of the widget tree.
    QStringList visibleLabelTexts(QWidget* within = nullptr) const;

    void click(QAbstractButton* button);
    void flip(ToggleSwitch* toggle);
    void pick(QComboBox* box, const QString& itemText);
    // Replaces the field's text as typing would (select all, then key clicks).
    void type(QLineEdit* field, const QString& text);

private:
    std::vector<QWidget*> roots() const;

    std::unique_ptr<QWidget> m_window;
    QWidget* m_page = nullptr;
};

} // namespace quorvel::app::ui::testing
