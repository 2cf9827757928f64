#pragma once

// The Configuration Mode page: switches the selected agent profile's Configuration Mode on (after
// a confirmation) and off, picks its duration, the operations the agent may perform while it is
// on, and the approved local programs the agent may launch again.
//
// The mode switch and the program toggles are controlled: they show the saved profile at drawing
// time and move only when a state that holds the change is installed. The ticked operations and
// the duration are the page's own draft; they are reloaded from the saved profile only when the
// page is built, when the selection changes and when the saved mode itself changes, never on a
// mere refresh, so the periodic refresh does not wipe ticks made while the mode is off. "Active"
// is read from the wall clock each time the page is drawn; nothing ticks.
//
// Threads: main thread only. The model outlives the page; tasks the page starts hold it through a
// QPointer.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/ui/PageContext.h"
#include "core_client/records/AccessRecords.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QMessageBox;
class QPushButton;

namespace quorvel::core_client {
struct Connector;
struct MCPConnection;
} // namespace quorvel::core_client

namespace quorvel::app::ui {
class ContentCard;
class KeyedCardList;
class ToggleSwitch;
} // namespace quorvel::app::ui

namespace quorvel::app::access {

// One row of the table of operations an agent may be allowed while its profile is in
// Configuration Mode, in display order.
struct ConfigurationModeOperation
{
    QString group;
    QString id;
    QString title;
    QString caption;
};

const std::vector<ConfigurationModeOperation>& configurationModeOperations();

// The page's texts for the selected profile's saved mode at `now`; nothing: no profile selected.
bool configurationModeShownActive(const std::optional<core_client::ConfigurationMode>& mode,
                                  std::chrono::system_clock::time_point now);
QString configurationModeSubtitle(const std::optional<core_client::ConfigurationMode>& mode,
                                  std::chrono::system_clock::time_point now);
QString configurationModeCaption(const std::optional<core_client::ConfigurationMode>& mode,
                                 std::chrono::system_clock::time_point now);

// A local MCP program the profile may be allowed to launch again: an approved stdio program owned
// by nobody, by the built-in profile or by this profile.
bool isEligibleLocalProgram(const core_client::Connector& connector, const std::string& profileID);

// The program and its arguments on one line, separated by blanks. An element that is empty or
// holds white space, a quote or a backslash is shown in double quotes (quotes and backslashes
// escaped), and control and line-breaking characters are shown escaped, so every argument's
// boundaries show and no element can break the line or hide text after it.
QString localProgramCommandLine(const core_client::MCPConnection& connection);

class ConfigurationModeView final : public QWidget
{
public:
    explicit ConfigurationModeView(const ui::PageContext& context, QWidget* parent = nullptr);

    ui::ToggleSwitch* modeSwitch() const { return m_modeSwitch; }
    QComboBox* durationPicker() const { return m_duration; }
    QPushButton* applyDurationButton() const { return m_applyDuration; }
    // The open enable confirmation, or null.
    QMessageBox* confirmation() const;
    QCheckBox* operationBox(const QString& operationID) const;
    // The page's ticked operations, sorted.
    QStringList allowedOperations() const;

private:
    void loadProfile();
    void closeConfirmation();
    void stateInstalled();
    void selectionChanged();
    void refresh();
    void openConfirmation();
    void confirmEnable();
    void operationTicked(const QString& operationID, bool on);
    void localProgramTicked(const QString& connectorID, bool on);

    QPointer<AppModel> m_model;
    std::function<std::chrono::system_clock::time_point()> m_now;

    std::set<QString> m_allowed;
    QString m_expirationMode = QStringLiteral("timed");
    bool m_changingDurationOnly = false;
    // The selected profile's saved mode when the draft was last loaded, to tell a real change
    // from a refresh.
    std::optional<core_client::ConfigurationMode> m_seenMode;
    // The selected profile as last drawn.
    std::optional<core_client::AccessProfile> m_drawn;

    QPointer<QWidget> m_confirmation; // a QMessageBox
    QLabel* m_subtitle = nullptr;
    QWidget* m_body;
    ui::ContentCard* m_noProfileCard;
    ui::ContentCard* m_builtInProfileCard;
    ui::ContentCard* m_modeCard;
    ui::ContentCard* m_programsCard;
    ui::ContentCard* m_operationsCard;
    ui::ToggleSwitch* m_modeSwitch;
    QComboBox* m_duration;
    QPushButton* m_applyDuration;
    QLabel* m_caption;
    ui::KeyedCardList* m_programs;
    std::vector<std::pair<QString, QCheckBox*>> m_operationBoxes;
};

} // namespace quorvel::app::access
