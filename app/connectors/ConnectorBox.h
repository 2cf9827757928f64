#pragma once

// The card frame every connection on the connectors page is shown in, saved or still pending.
// The caller's form goes in as the content; the card adds the logo, title and subtitle, a status
// pill, the selected profile's "Agent access" switch, the connection test, the actions menu
// (logo, saved configuration, removal from the profile, deletion), the deprecation notice and the
// selected profile's operation-policy editor for the connector.
//
// The caller hands new values on every state install (setValues); the card updates in place,
// keeping its expansion, its open sheets and its confirmation. The expansion starts from the
// values once, and afterwards only the owner and a false -> true change of initiallyExpanded
// change it. The policy editor is made anew only when its identity (profile, connector and the
// caller's policyRevision) changes; collapsing hides it and expanding shows it again.
//
// The card sends nothing itself: every action is an AppModel operation started and not awaited.
// Sheets open over the window, so a card removed by an install leaves them working.
//
// Threads: main thread only. The context's model and services outlive the card.

#include <functional>
#include <optional>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/ui/PageContext.h"
#include "core_client/records/ConnectorRecords.h"

class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

namespace quorvel::core_client {
struct AccessProfile;
} // namespace quorvel::core_client

namespace quorvel::app::ui {
class DisclosureCard;
class ElidedLabel;
class StatusPill;
class ToggleSwitch;
} // namespace quorvel::app::ui

namespace quorvel::app::connectors {

class ConnectorLogoView;

struct ConnectorBoxValues
{
    QString title;
    QString subtitle;
    // Absent for a pending card whose connection is not saved yet.
    std::optional<core_client::Connector> connector;
    // The pill's text; "configured" or "not configured" when absent.
    std::optional<QString> status;
    bool showsTest = false;
    bool initiallyExpanded = false;
    std::function<void()> onCancel;
    // Part of the policy editor's identity: a new value makes a new editor.
    QString policyRevision;
    std::function<void()> onReviewLocalProgram;
};

// Makes the operation-policy editor of one connector for one profile.
using PolicyEditorMaker = std::function<QWidget*(const core_client::Connector& connector,
                                                 const core_client::AccessProfile& profile)>;

class ConnectorBox final : public QWidget
{
public:
    ConnectorBox(const ui::PageContext& context, ConnectorBoxValues values, QWidget* content,
                 PolicyEditorMaker makePolicyEditor, QWidget* parent = nullptr);
    ~ConnectorBox() override;

    void setValues(ConnectorBoxValues values);
    const ConnectorBoxValues& values() const { return m_values; }

    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded);
    // Called each time the card opens, by the owner or by setExpanded()/setValues().
    std::function<void()> onExpanded;

    // The editor's identity text while one is shown; empty otherwise.
    const QString& policyEditorIdentity() const { return m_policyIdentity; }
    QWidget* policyEditor() const { return m_policyEditor; }
    QMenu* actionsMenu() const { return m_menu; }
    ui::ToggleSwitch* accessSwitch() const { return m_access; }
    ui::DisclosureCard* card() const { return m_card; }

    void openConfiguration();
    void openLogoEditor();
    void confirmDeletion();

private:
    void changeExpansion(bool expanded);
    QWidget* makeHeader();
    QWidget* makeBody(QWidget* content);
    void render();
    void renderPolicySection(const std::optional<core_client::AccessProfile>& profile,
                             bool granted);
    void rebuildMenu(const std::optional<core_client::AccessProfile>& profile, bool granted);

    ui::PageContext m_context;
    ConnectorBoxValues m_values;
    PolicyEditorMaker m_makePolicyEditor;
    bool m_expanded = false;
    QPointer<QWidget> m_configurationSheet;
    QPointer<QWidget> m_logoSheet;
    QPointer<QWidget> m_deleteConfirmation;

    ui::DisclosureCard* m_card = nullptr;
    ConnectorLogoView* m_logo = nullptr;
    ui::ElidedLabel* m_title = nullptr;
    ui::ElidedLabel* m_subtitle = nullptr;
    ui::ElidedLabel* m_deprecatedLine = nullptr;
    // What the owner should know of the connector's name: it looks like another connector's,
    // or mixes writing systems (an agent in Configuration Mode may name connectors).
    QLabel* m_nameWarning = nullptr;
    QPushButton* m_review = nullptr;
    QWidget* m_pillSlot = nullptr;
    ui::StatusPill* m_pill = nullptr;
    QString m_pillText;
    ui::StatusPill* m_denied = nullptr;
    ui::ToggleSwitch* m_access = nullptr;
    QPushButton* m_test = nullptr;
    QToolButton* m_actions = nullptr;
    QMenu* m_menu = nullptr;
    QPushButton* m_cancel = nullptr;

    QWidget* m_notice = nullptr;
    QLabel* m_noticeText = nullptr;
    QWidget* m_policySection = nullptr;
    QLabel* m_policyHeading = nullptr;
    QLabel* m_policyCaption = nullptr;
    QWidget* m_policyHolder = nullptr;
    QWidget* m_policyEditor = nullptr;
    QString m_policyIdentity;
};

} // namespace quorvel::app::connectors
