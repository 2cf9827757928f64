#pragma once

// The card of one Apple Calendar or Reminders connection on the connectors page, saved or still
// being added. It keeps no draft: every value it shows is a field of its AppleConnectionEditor,
// which it creates once, for the profile selected at that moment, and shares with the operations
// it starts, so a save begun as the card goes away still runs to its end.
//
// The details exist for the card's whole life (DisclosureCard keeps them built), so what a shown
// body would do follows the expansion flag instead: expanding loads the editor (once per editor);
// collapsing, or destroying the card while expanded, saves what is dirty; the app-activation
// handler and the edit handlers act only while expanded. Controls report the owner's own edits
// only (clicked, activated, textEdited), so a reload never counts as an edit.
//
// Threads: main thread only. The context's model, services and clock outlive the card.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/ui/PageContext.h"
#include "core_client/records/AccessRecords.h"
#include "core_client/records/ConnectorRecords.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QProcess;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace quorvel::app::ui {
class DisclosureCard;
class ElidedLabel;
class ToggleSwitch;
class ValueStepper;
} // namespace quorvel::app::ui

namespace quorvel::app::connectors {
class ConnectorLogoView;
} // namespace quorvel::app::connectors

namespace quorvel::app::editors {

class AppleConnectionEditor;

class AppleConnectionCard final : public QWidget
{
public:
    // `connector` is the saved connector, or nothing while the connection is being added;
    // `connectorID` its id or the id chosen for the new one; `kind` "calendar" or "reminders".
    AppleConnectionCard(const ui::PageContext& context,
                        std::optional<core_client::Connector> connector, QString connectorID,
                        QString kind, std::function<void()> onCancel, QWidget* parent = nullptr);
    // Saves a dirty draft when the card goes while expanded.
    ~AppleConnectionCard() override;

    // The connector as the latest state holds it (nothing while it is not saved yet).
    void setConnector(std::optional<core_client::Connector> connector);

    const std::shared_ptr<AppleConnectionEditor>& editor() const { return m_editor; }
    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded);
    ui::DisclosureCard* card() const { return m_card; }
    QMenu* actionsMenu() const { return m_menu; }
    ui::ToggleSwitch* accessSwitch() const { return m_access; }

    void openConfiguration();
    void openLogoEditor();
    void confirmDeletion();

private:
    QWidget* makeHeader();
    QWidget* makeBody();
    QWidget* makeSharedSettings();
    QWidget* makeProfileSection();
    void render();
    void renderSources();
    void renderPermissions(const std::optional<core_client::AccessProfile>& profile);
    void setBusyBody(bool busy);
    void expansionChanged(bool expanded);
    void edited();
    void flipAccess(bool enabled);
    void statusButtonClicked();
    // Opens the access question again (the bundle's consent program, which records the answer),
    // then checks the status again: the owner's way back from "Don't Allow".
    void askAgain();
    void askAgainEnded(int exitCode, bool crashed);
    std::optional<core_client::AccessProfile> profile() const;

    ui::PageContext m_context;
    std::shared_ptr<AppleConnectionEditor> m_editor;
    // The owner typed a name into the card (before its first save, it has no baseline).
    bool m_nameTyped = false;
    std::optional<core_client::Connector> m_connector;
    std::function<void()> m_onCancel;
    bool m_expanded = false;
    QMetaObject::Connection m_activation;
    QPointer<QWidget> m_configurationSheet;
    QPointer<QWidget> m_logoSheet;
    QPointer<QWidget> m_deleteConfirmation;
    QPointer<QWidget> m_focusBeforeBusy;

    ui::DisclosureCard* m_card = nullptr;
    connectors::ConnectorLogoView* m_logo = nullptr;
    ui::ElidedLabel* m_title = nullptr;
    QLabel* m_grant = nullptr;
    QToolButton* m_actions = nullptr;
    QMenu* m_menu = nullptr;
    QPushButton* m_cancel = nullptr;
    ui::ToggleSwitch* m_access = nullptr;

    QWidget* m_body = nullptr;
    QLabel* m_affectedCount = nullptr;
    QLabel* m_affected = nullptr;
    QLineEdit* m_name = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_statusButton = nullptr;
    QLabel* m_deniedHelp = nullptr;
    QPushButton* m_askAgain = nullptr;
    QLabel* m_askAgainError = nullptr;
    QPointer<QProcess> m_question; // the access question while it is open
    QLabel* m_approval = nullptr;
    QWidget* m_sources = nullptr;
    QVBoxLayout* m_sourceRows = nullptr;
    std::string m_sourcesShown; // what the source rows were built from
    std::map<std::string, QCheckBox*> m_sourceToggles;
    QLabel* m_selectedCount = nullptr;
    QLabel* m_noSources = nullptr;
    QPushButton* m_add = nullptr;
    QWidget* m_addBlock = nullptr;
    QWidget* m_profileSection = nullptr;
    QLabel* m_profileHeading = nullptr;
    QLabel* m_profileCaption = nullptr;
    QWidget* m_operations = nullptr;
    QVBoxLayout* m_operationRows = nullptr;
    std::string m_operationsShown;
    std::map<std::string, QComboBox*> m_modePickers;
    QCheckBox* m_limit = nullptr;
    ui::ValueStepper* m_units = nullptr;
    ui::ValueStepper* m_window = nullptr;
    QLabel* m_unitsLabel = nullptr;
    QLabel* m_windowLabel = nullptr;
    QLabel* m_technical = nullptr;
    QLabel* m_inactive = nullptr;
    QWidget* m_errorBlock = nullptr;
    QLabel* m_error = nullptr;
    QPushButton* m_retry = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_saveMessage = nullptr;
};

} // namespace quorvel::app::editors
