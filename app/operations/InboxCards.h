#pragma once

// The two cards of the inbox. Each is made once per record id and handed the record again with
// every installed state (update()); it keeps no copy of the state's decisions: its buttons ask
// the model, and the next state redraws it. The expansion lives in the page's sets.
//
// Threads: main thread only. The model outlives the cards.

#include <memory>
#include <vector>

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "app/ui/DisclosureCard.h"
#include "core_client/records/OperationalRecords.h"

class QLabel;
class QHBoxLayout;
class QPushButton;
class QVBoxLayout;

namespace quorvel::core_client {
struct CoreState;
} // namespace quorvel::core_client

namespace quorvel::app {
class AppModel;
using StateSnapshot = std::shared_ptr<const core_client::CoreState>;
} // namespace quorvel::app

namespace quorvel::app::platform {
class Clock;
} // namespace quorvel::app::platform

namespace quorvel::app::ui {
class DetailGrid;
class ElidedLabel;
class StatusPill;
} // namespace quorvel::app::ui

namespace quorvel::app::operations {

class ApprovalPayloadView;
class DetailPanel;
class FlowLayout;
class MetadataPill;
class TwoLineHeadline;

// A pending request for a file in a folder on disk has that folder listed off the main thread
// (see FolderNames.h), so that a name looking like another file's beside it is flagged once the
// listing comes; one that does not come within a few seconds (by `clock`, when there is one)
// adds nothing.
class ApprovalCard final : public QWidget
{
public:
    ApprovalCard(AppModel* model, std::shared_ptr<platform::Clock> clock,
                 ui::DisclosureBinding isExpanded, QWidget* parent = nullptr);

    // `index` names the request in the snapshot's approvals.
    void update(const StateSnapshot& state, std::size_t index, bool busy);

    QPushButton* approveButton() const { return m_approve; }
    QPushButton* declineButton() const { return m_decline; }
    QPushButton* cancelUploadButton() const { return m_cancelUpload; }
    ui::DisclosureCard* card() const { return m_card; }
    ApprovalPayloadView* requestView() const { return m_request; }
    // The outcome viewer or the error panel, whichever shows (else null).
    ApprovalPayloadView* outcomeView() const;
    DetailPanel* errorPanel() const;
    QString uploadNotice() const;
    // What the card says of the requested name before it is approved (hidden while nothing).
    QLabel* nameWarning() const { return m_nameWarning; }
    // The request's first argument on the collapsed card (hidden for a request without one).
    TwoLineHeadline* argumentLine() const { return m_argument; }

private:
    QWidget* makeSummary();
    QWidget* makeDetails();
    void listFolder(const core_client::CoreState& state,
                    const core_client::ApprovalRequest& request);
    void showNameWarning();

    QPointer<AppModel> m_model;
    std::shared_ptr<platform::Clock> m_clock;
    QString m_id;
    ui::DisclosureCard* m_card = nullptr;
    QHBoxLayout* m_pillRow = nullptr;
    ui::StatusPill* m_status = nullptr;
    QString m_statusWord;
    MetadataPill* m_profile = nullptr;
    TwoLineHeadline* m_summary = nullptr;
    ui::ElidedLabel* m_created = nullptr;
    ui::ElidedLabel* m_operation = nullptr;
    ui::ElidedLabel* m_tool = nullptr;
    ui::ElidedLabel* m_requestID = nullptr;
    ui::ElidedLabel* m_credential = nullptr;
    TwoLineHeadline* m_argument = nullptr;
    QPushButton* m_cancelUpload = nullptr;
    QPushButton* m_approve = nullptr;
    QPushButton* m_decline = nullptr;
    QLabel* m_notice = nullptr;
    QLabel* m_nameWarning = nullptr;
    // The requested path and name the warning is about, the names of the other requests in
    // its folder, and the names on disk beside it that look like it.
    QString m_warnedPath;
    QString m_warnedName;
    QStringList m_requestedNeighbours;
    QStringList m_lookAlikesOnDisk;
    // The real name of the server's tool the request calls ("" for none), and the other tool
    // names it could pass for.
    QString m_warnedTool;
    QStringList m_toolNeighbours;
    // What the card says of the connector's, profile's and credential's names: each looks like
    // another of its kind, or mixes writing systems ("" for nothing).
    QString m_ownerNamesWarning;
    // The folder and name last listed for ("" when none).
    QString m_listedFor;
    ApprovalPayloadView* m_request = nullptr;
    QVBoxLayout* m_detailsColumn = nullptr;
    ui::DetailGrid* m_grid = nullptr;
    std::vector<std::pair<QString, QString>> m_gridRows;
    QVBoxLayout* m_outcomeHolder = nullptr;
    ApprovalPayloadView* m_outcome = nullptr;
    DetailPanel* m_error = nullptr;
};

class StatusUpdateCard final : public QWidget
{
public:
    StatusUpdateCard(AppModel* model, ui::DisclosureBinding isExpanded, QWidget* parent = nullptr);

    void update(const StateSnapshot& state, std::size_t index, bool busy);

    QPushButton* sessionButton() const { return m_session; }
    QPushButton* copyRefButton() const { return m_copyRef; }
    QPushButton* markReadButton() const { return m_markRead; }
    ui::DisclosureCard* card() const { return m_card; }
    FlowLayout* relations() const { return m_relations; }
    QString captionText() const;

private:
    QWidget* makeSummary();
    QWidget* makeDetails();

    QPointer<AppModel> m_model;
    QString m_id;
    QString m_shortID;
    QString m_sessionURL;
    ui::DisclosureCard* m_card = nullptr;
    QHBoxLayout* m_pillRow = nullptr;
    ui::StatusPill* m_status = nullptr;
    QString m_statusWord;
    MetadataPill* m_profile = nullptr;
    MetadataPill* m_workspace = nullptr;
    QLabel* m_nameWarning = nullptr;
    TwoLineHeadline* m_title = nullptr;
    ui::ElidedLabel* m_created = nullptr;
    ui::ElidedLabel* m_author = nullptr;
    ui::ElidedLabel* m_reference = nullptr;
    ui::ElidedLabel* m_relationCount = nullptr;
    QPushButton* m_session = nullptr;
    QPushButton* m_copyRef = nullptr;
    QPushButton* m_markRead = nullptr;
    DetailPanel* m_body = nullptr;
    QVBoxLayout* m_detailsColumn = nullptr;
    ui::DetailGrid* m_grid = nullptr;
    std::vector<std::pair<QString, QString>> m_gridRows;
    QLabel* m_relatedHeading = nullptr;
    FlowLayout* m_relations = nullptr;
    std::vector<core_client::StatusUpdateRelation> m_shownRelations;
};

} // namespace quorvel::app::operations
