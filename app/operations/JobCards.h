#pragma once

// The cards of the jobs page. Each is made once per record id and handed its record again with
// every installed state (update()); its buttons ask the model, and the next state redraws it.
// The expansion lives in the page's sets. The task and run cards own the action being confirmed
// in their inline editor and the text typed there, so both survive every refresh while the
// record stays listed; a card that leaves the list takes them with it, and an answer arriving
// for a card that is gone touches nothing.
//
// Threads: main thread only. The model outlives the cards.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/operations/JobActionEditor.h"
#include "app/ui/DisclosureCard.h"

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

namespace quorvel::app::ui {
class DetailGrid;
class ElidedLabel;
class StatusPill;
} // namespace quorvel::app::ui

namespace quorvel::app::operations {

class DetailPanel;
class MetadataPill;

// What the task and run cards share: the disclosure frame, the pending action with its text, and
// the inline editor at the top of the details.
class JobCard : public QWidget
{
public:
    // Opens the editor for `action` with an empty text and expands the card.
    void begin(JobAction action);
    // Sends the pending action with its note (trimmed; nothing when blank). Does nothing without
    // an action or while this card's own request runs, so a second press never sends twice.
    void submit();

    const std::optional<JobAction>& action() const { return m_action; }
    const QString& actionText() const { return m_actionText; }
    bool isSubmitting() const { return m_submitting; }

    ui::DisclosureCard* card() const { return m_card; }
    JobActionEditor* editor() const { return m_editor; }
    const QString& recordID() const { return m_id; }

protected:
    JobCard(AppModel* model, ui::DisclosureBinding isExpanded, QWidget* parent);

    // Builds the frame; the derived card calls it once from its constructor.
    void build();
    virtual QWidget* makeSummary() = 0;
    // The details below the editor.
    virtual QWidget* makeDetailsBody() = 0;
    // Starts the request; the card calls submitFinished() with its outcome while it lives.
    virtual void send(JobAction action, std::optional<QString> note) = 0;
    void submitFinished(bool succeeded);
    void showEditor();

    QPointer<AppModel> m_model;
    QString m_id;
    ui::DisclosureCard* m_card = nullptr;

private:
    ui::DisclosureBinding m_isExpanded;
    JobActionEditor* m_editor = nullptr;
    std::optional<JobAction> m_action;
    QString m_actionText;
    bool m_submitting = false;
};

class TaskCard final : public JobCard
{
public:
    TaskCard(AppModel* model, ui::DisclosureBinding isExpanded, QWidget* parent = nullptr);

    // `index` names the task in the snapshot's tasks.
    void update(const StateSnapshot& state, std::size_t index, bool busy);

    QPushButton* claimButton() const { return m_claim; }
    QPushButton* completeButton() const { return m_complete; }
    QPushButton* failButton() const { return m_fail; }
    QPushButton* cancelButton() const { return m_cancel; }
    QString captionText() const;
    DetailPanel* descriptionPanel() const { return m_description; }
    // The grid's rows as shown.
    const std::vector<std::pair<QString, QString>>& detailRows() const { return m_gridRows; }

private:
    QWidget* makeSummary() override;
    QWidget* makeDetailsBody() override;
    void send(JobAction action, std::optional<QString> note) override;

    QHBoxLayout* m_pillRow = nullptr;
    ui::StatusPill* m_status = nullptr;
    QString m_statusWord;
    MetadataPill* m_workspace = nullptr;
    ui::ElidedLabel* m_title = nullptr;
    ui::ElidedLabel* m_updated = nullptr;
    ui::ElidedLabel* m_claimedBy = nullptr;
    ui::ElidedLabel* m_taskID = nullptr;
    QPushButton* m_claim = nullptr;
    QPushButton* m_complete = nullptr;
    QPushButton* m_fail = nullptr;
    QPushButton* m_cancel = nullptr;
    DetailPanel* m_description = nullptr;
    QVBoxLayout* m_gridColumn = nullptr;
    ui::DetailGrid* m_grid = nullptr;
    std::vector<std::pair<QString, QString>> m_gridRows;
};

class ScheduledRunCard final : public JobCard
{
public:
    ScheduledRunCard(AppModel* model, ui::DisclosureBinding isExpanded, QWidget* parent = nullptr);

    // `index` names the run in the snapshot's scheduled task runs.
    void update(const StateSnapshot& state, std::size_t index, bool busy);

    QPushButton* completeButton() const { return m_complete; }
    QPushButton* failButton() const { return m_fail; }
    // The texts of the pills before the title, in order (status, profile, workspace).
    QStringList pillTexts() const;
    DetailPanel* promptPanel() const { return m_prompt; }
    const std::vector<std::pair<QString, QString>>& detailRows() const { return m_gridRows; }

private:
    QWidget* makeSummary() override;
    QWidget* makeDetailsBody() override;
    void send(JobAction action, std::optional<QString> note) override;

    QHBoxLayout* m_pillRow = nullptr;
    ui::StatusPill* m_status = nullptr;
    QString m_statusWord;
    MetadataPill* m_profile = nullptr;
    MetadataPill* m_workspace = nullptr;
    ui::ElidedLabel* m_title = nullptr;
    ui::ElidedLabel* m_scheduled = nullptr;
    ui::ElidedLabel* m_taskID = nullptr;
    ui::ElidedLabel* m_runID = nullptr;
    QPushButton* m_complete = nullptr;
    QPushButton* m_fail = nullptr;
    DetailPanel* m_prompt = nullptr;
    QVBoxLayout* m_gridColumn = nullptr;
    ui::DetailGrid* m_grid = nullptr;
    std::vector<std::pair<QString, QString>> m_gridRows;
};

// One read-only row per upcoming occurrence: no prompt, no buttons.
class ScheduledOccurrenceCard final : public QWidget
{
public:
    explicit ScheduledOccurrenceCard(QWidget* parent = nullptr);

    // `index` names the occurrence in the snapshot's occurrences.
    void update(const StateSnapshot& state, std::size_t index);

    // The texts of the pills, in order ("Upcoming", profile, workspace).
    QStringList pillTexts() const;
    QString titleText() const;
    QString scheduledText() const;
    QString taskIDText() const;

private:
    MetadataPill* m_upcoming;
    MetadataPill* m_profile;
    MetadataPill* m_workspace;
    ui::ElidedLabel* m_title;
    ui::ElidedLabel* m_scheduled;
    ui::ElidedLabel* m_taskID;
};

} // namespace quorvel::app::operations
