/*
 * Shows the selected profile's scheduled tasks as cards and opens the editor sheet for a new or
 * existing one. Every state or selection change runs refresh(), which filters the tasks, chooses
 * between the list and two placeholder cards, and syncs cards for the first m_builtCount tasks
 * only. Scrolling, resizing, showing and each refresh that lists tasks queue a check on the event
 * loop; if the cards end too close to the visible area, it raises m_builtCount and calls refresh()
 * again. The cards' buttons work on copies of the task as last drawn and go to the model or the
 * sheet.
 */
#include "app/operations/ScheduledTasksView.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/operations/RecurrenceRule.h"
#include "app/operations/ScheduledTaskEditor.h"
#include "app/ui/Capsule.h"
#include "app/ui/ContentCard.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/EmptyState.h"
#include "app/ui/KeyedCardList.h"
#include "app/ui/LineClampedLabel.h"
#include "app/ui/OutsideText.h"
#include "app/ui/Page.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "app/ui/ToggleSwitch.h"

namespace quorvel::app::operations {

namespace {

// Cards made at a time while the list grows into view.
constexpr int scheduledTaskCardBatch = 8;

// One scheduled task: the Enabled switch, title with its workspace badge, the schedule in words
// and the prompt, then "Edit" and the trash button.
class ScheduledTaskCard final : public ui::ContentCard
{
public:
    // What the card's controls do. The view supplies a fresh set with each update(), bound to the
    // task as then drawn.
    struct Actions
    {
        // Receives the switch's new value.
        std::function<void(bool)> flip;
        std::function<void()> edit;
        std::function<void()> remove;
    };

    // Builds the widgets once, without a task; update() fills them and may run many times on the
    // same card.
    ScheduledTaskCard() : ui::ContentCard(new QWidget)
    {
        QWidget* body = content();
        m_toggle =
            new ui::ToggleSwitch(QStringLiteral("Enabled"), ui::ToggleSwitch::ControlSize::small);
        m_toggle->setObjectName(QStringLiteral("enabled"));
        // A long title is cut at its end (full text in the tooltip) so the badge stays beside it.
        m_title = new ui::ElidedLabel(Qt::ElideRight);
        m_title->setObjectName(QStringLiteral("taskTitle"));
        ui::setTextStyle(m_title, ui::TextStyle::headline);
        const QColor blue = palette().color(QPalette::Link);
        m_badge = new ui::Capsule(ui::withOpacity(blue, 0.12));
        m_badge->setObjectName(QStringLiteral("workspaceBadge"));
        m_badgeText = ui::plainLabel(QString());
        ui::setTextStyle(m_badgeText, ui::TextStyle::caption, true);
        QPalette badgePalette = m_badgeText->palette();
        badgePalette.setColor(QPalette::WindowText, blue);
        m_badgeText->setPalette(badgePalette);
        auto* badgeRow = new QHBoxLayout(m_badge);
        badgeRow->setContentsMargins(7, 2, 7, 2);
        badgeRow->addWidget(m_badgeText);
        m_schedule = ui::plainLabel(QString());
        m_schedule->setObjectName(QStringLiteral("schedule"));
        m_schedule->setWordWrap(true);
        ui::setTextStyle(m_schedule, ui::TextStyle::caption, true);
        ui::setTextColor(m_schedule, ui::SemanticColor::secondary);
        m_prompt = new ui::LineClampedLabel(2);
        m_prompt->setObjectName(QStringLiteral("prompt"));
        ui::setTextStyle(m_prompt, ui::TextStyle::body);
        ui::setTextColor(m_prompt, ui::SemanticColor::secondary);

        m_edit = new QPushButton(QStringLiteral("Edit"));
        m_edit->setObjectName(QStringLiteral("edit"));
        m_remove = new QToolButton;
        m_remove->setObjectName(QStringLiteral("remove"));
        m_remove->setAutoRaise(true);
        m_remove->setCursor(Qt::PointingHandCursor);
        // The icon is as tall as a line of the card's font and is drawn for the screen's pixel
        // ratio, so it stays sharp on dense displays.
        const int size = QFontMetrics(font()).height();
        m_remove->setIcon(QIcon(
            ui::symbolPixmap(u"trash", size, ui::semanticColor(ui::SemanticColor::red, palette()),
                             devicePixelRatioF())));
        // Connected once here. The lambda looks up m_actions at the moment of the click, so
        // update() only has to replace the callbacks; connecting again there would make one click
        // act several times.
        connect(m_edit, &QPushButton::clicked, this, [this] {
            if (m_actions.edit) {
                m_actions.edit();
            }
        });
        connect(m_remove, &QToolButton::clicked, this, [this] {
            if (m_actions.remove) {
                m_actions.remove();
            }
        });

        auto* titleLine = new QHBoxLayout;
        titleLine->setSpacing(8);
        titleLine->addWidget(m_title, 0, Qt::AlignVCenter);
        titleLine->addWidget(m_badge, 0, Qt::AlignVCenter);
        // Takes up the spare width, so the badge follows directly after a short title instead of
        // being pushed to the right edge.
        titleLine->addStretch(1);
        auto* text = new QVBoxLayout;
        text->setSpacing(5);
        text->addLayout(titleLine);
        text->addWidget(m_schedule);
        text->addWidget(m_prompt);

        auto* row = new QHBoxLayout(body);
        row->setContentsMargins(14, 14, 14, 14);
        row->setSpacing(12);
        row->addWidget(m_toggle, 0, Qt::AlignTop);
        // The only stretching item in the row: the texts get the spare width, while the switch and
        // the buttons keep their own size at the top.
        row->addLayout(text, 1);
        row->addWidget(m_edit, 0, Qt::AlignTop);
        row->addWidget(m_remove, 0, Qt::AlignTop);
    }

    void update(const core_client::ScheduledTask& task, const core_client::Workspace* workspace,
                Actions actions)
    {
        // Stored before anything else, because the toggle handler set further down is read from
        // m_actions; the parameter is empty after the move.
        m_actions = std::move(actions);
        // The title and the prompt an agent may have written, as outside text shows.
        const QString title = ui::visibleText(ui::fromOutsideUtf8(task.title));
        m_title->setFullText(title);
        setAccessibleName(title);
        // A null workspace hides the badge. That covers a task without a workspace as well as one
        // whose workspace is not in the state.
        m_badge->setVisible(workspace != nullptr);
        m_badgeText->setText(workspace ? ui::visibleName(ui::fromOutsideUtf8(workspace->title))
                                       : QString());
        m_badge->setAccessibleName(m_badgeText->text());
        // "starts" names the first run, which a rule may put after the start typed.
        m_schedule->setText(
            humanizedSchedule(task.schedule, QLocale(), QTimeZone(), task.firstRunAt));
        // A prompt's line and paragraph separators break its lines as a line feed does.
        QString prompt = ui::fromOutsideUtf8(task.prompt);
        prompt.replace(QChar(0x2028), QLatin1Char('\n')).replace(QChar(0x2029), QLatin1Char('\n'));
        m_prompt->setFullText(ui::visibleLines(prompt));
        m_toggle->setOn(task.enabled);
        m_toggle->setToggleHandler(m_actions.flip);
        // The title is part of these names so that a screen reader can tell one card's buttons
        // from another's.
        m_edit->setAccessibleName(QStringLiteral("Edit ") + title);
        m_remove->setAccessibleName(QStringLiteral("Delete ") + title);
        m_remove->setToolTip(ui::plainToolTip(QStringLiteral("Delete ") + title));
    }

private:
    ui::ToggleSwitch* m_toggle;
    ui::ElidedLabel* m_title;
    ui::Capsule* m_badge;
    QLabel* m_badgeText;
    QLabel* m_schedule;
    ui::LineClampedLabel* m_prompt;
    QPushButton* m_edit;
    QToolButton* m_remove;
    Actions m_actions;
};

} // namespace

ScheduledTasksView::ScheduledTasksView(const ui::PageContext& context, QWidget* parent)
    : QWidget(parent), m_model(context.model), m_now(context.now),
      m_newTask(new QPushButton(QStringLiteral("New scheduled task"))),
      m_cards(new ui::KeyedCardList)
{
    m_newTask->setObjectName(QStringLiteral("newScheduledTask"));
    // No task is passed, which makes the sheet create one.
    connect(m_newTask, &QPushButton::clicked, this, [this] { openEditor(std::nullopt); });

    m_noProfileCard = new ui::ContentCard(
        new ui::EmptyState(QStringLiteral("Select an agent profile to manage its scheduled tasks"),
                           QStringLiteral("calendar.badge.clock")));
    m_noProfileCard->setObjectName(QStringLiteral("noProfileCard"));
    m_noTasksCard = new ui::ContentCard(
        new ui::EmptyState(QStringLiteral("No scheduled tasks for this profile"),
                           QStringLiteral("calendar.badge.plus")));
    m_noTasksCard->setObjectName(QStringLiteral("noTasksCard"));
    m_cards->setObjectName(QStringLiteral("scheduledTaskCards"));
    m_cards->setSpacing(10);

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 0, 24, 24);
    column->setSpacing(10);
    column->addWidget(m_noProfileCard);
    column->addWidget(m_noTasksCard);
    column->addWidget(m_cards);
    column->addStretch(1);

    auto* page = new ui::Page(
        context.model,
        ui::Page::Options{QStringLiteral("Scheduled Tasks"),
                          QStringLiteral("Create recurring prompts for a specific agent profile"),
                          true, m_newTask, body, ui::Page::Body::verticalScroll});
    m_scrollArea = page->scrollArea();
    ui::hostPage(this, page);
    // Without a scroll area there is no visible bottom to measure, so buildCardsInView() returns
    // early and the list stays at its first batch.
    if (m_scrollArea) {
        connect(m_scrollArea->verticalScrollBar(), &QScrollBar::valueChanged, this,
                [this] { scheduleBuildingCardsInView(); });
    }

    if (m_model) {
        // Both signals are needed: the list depends on the state's tasks and on which profile is
        // selected, and either can change alone.
        connect(m_model, &AppModel::stateChanged, this, [this] { refresh(); });
        connect(m_model, &AppModel::selectedAccessProfileIDChanged, this, [this] { refresh(); });
    }
    // The first fill. It touches the cards, the button and the scroll area, so it has to come
    // after all of them are set up.
    refresh();
}

ScheduledTaskEditor* ScheduledTasksView::editor() const
{
    return m_editor.data();
}

void ScheduledTasksView::openEditor(const std::optional<core_client::ScheduledTask>& task)
{
    // One sheet at a time: pressing Edit or the new task button while one exists does nothing.
    // Nothing in this class resets m_editor, so it has to become null through the sheet's
    // destruction before another can open.
    if (!m_model || m_editor) {
        return;
    }
    // No target profile is given, so a new task belongs to the profile selected in the sidebar;
    // m_now passes on the clock this view was given.
    auto* editor = new ScheduledTaskEditor(
        ScheduledTaskEditor::Options{m_model, task, std::nullopt, m_now}, this);
    m_editor = editor;
    ui::openSheet(editor);
}

void ScheduledTasksView::refresh()
{
    // Held until the end of the function, because the pointers collected in `tasks` and the
    // workspace found for a card point into this snapshot.
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    // Tested apart from the selected ID, since an ID can be set while no matching profile is
    // found; the list then stays hidden even if tasks carry that ID.
    const bool hasProfile = m_model && m_model->selectedAccessProfile().has_value();
    m_newTask->setEnabled(hasProfile);
    m_noProfileCard->setVisible(!hasProfile);

    // Every task of the selected profile, in the state's order.
    std::vector<const core_client::ScheduledTask*> tasks;
    const std::string selected = m_model ? m_model->selectedAccessProfileID().toStdString() : "";
    if (state && !selected.empty()) {
        for (const core_client::ScheduledTask& task : state->scheduledTasks) {
            if (task.accessProfileId == selected) {
                tasks.push_back(&task);
            }
        }
    }
    // Exactly one of the three is visible: the no-profile card, the no-tasks card or the list.
    const bool listing = hasProfile && !tasks.empty();
    m_noTasksCard->setVisible(hasProfile && tasks.empty());
    m_cards->setVisible(listing);
    if (selected != m_listedProfileID) {
        // Another profile's list starts from its top.
        m_listedProfileID = selected;
        // Has to happen before the count is worked out below, where zero becomes one batch;
        // otherwise the new profile would start with as many cards as the old one had grown to.
        m_builtCount = 0;
    }
    // The full count, kept so that the later checks can tell whether tasks without a card remain.
    m_taskCount = static_cast<int>(tasks.size());
    if (!listing) {
        m_cards->sync({}, {}, {});
        return;
    }

    // Only the tasks whose cards have come into view; buildCardsInView() asks for more.
    m_builtCount = std::min(m_taskCount, std::max(m_builtCount, scheduledTaskCardBatch));
    tasks.resize(static_cast<std::size_t>(m_builtCount));
    // The IDs are in the same order as `tasks`, which lets the update callback find its task by
    // index.
    QStringList ids;
    for (const core_client::ScheduledTask* task : tasks) {
        ids.append(QString::fromStdString(task->id));
    }
    // The cards keep their callbacks after this call returns, and by the time of a click the view
    // or the model may be gone. The callbacks therefore hold guarded pointers and copies of the
    // task, not references to the locals here.
    QPointer<AppModel> model = m_model;
    QPointer<ScheduledTasksView> self(this);
    // The update callback captures locals by reference, so it may run only while this call is in
    // progress; anything kept for later has to be copied into the actions.
    m_cards->sync(
        ids, [](int) -> QWidget* { return new ScheduledTaskCard; },
        [&](QWidget* card, int index) {
            const core_client::ScheduledTask& task = *tasks[static_cast<std::size_t>(index)];
            card->setObjectName(QStringLiteral("scheduledTask.") + QString::fromStdString(task.id));
            const core_client::Workspace* workspace = nullptr;
            // An ID that matches no workspace in the state is treated like no workspace: the card
            // gets null and shows no badge.
            if (task.workspaceId) {
                auto found = std::find_if(
                    state->workspaces.begin(), state->workspaces.end(),
                    [&](const core_client::Workspace& w) { return w.id == *task.workspaceId; });
                workspace = found == state->workspaces.end() ? nullptr : &*found;
            }
            ScheduledTaskCard::Actions actions;
            // The task as drawn: a flip sends every field of it with the new value.
            actions.flip = [model, task](bool on) {
                if (model) {
                    const std::optional<QString> workspaceID =
                        task.workspaceId
                            ? std::optional<QString>(QString::fromStdString(*task.workspaceId))
                            : std::nullopt;
                    // Sends the stored title and prompt, not the cleaned texts the card displays,
                    // so flipping the switch does not rewrite them. Only the enabled value comes
                    // from the click.
                    ui::startTask(model->updateScheduledTask(
                        QString::fromStdString(task.id),
                        QString::fromStdString(task.accessProfileId), workspaceID,
                        QString::fromStdString(task.title), QString::fromStdString(task.prompt), on,
                        task.schedule));
                }
            };
            // The sheet gets the copy made at this refresh, which matches what the card showed
            // when it was clicked.
            actions.edit = [self, task] {
                if (self) {
                    self->openEditor(task);
                }
            };
            // Asked first, as deleting a connection is: the task and its schedule cannot be
            // brought back.
            actions.remove = [self, model, taskID = QString::fromStdString(task.id),
                              title = QString::fromStdString(task.title)] {
                // The view provides the window for the question and the model carries out the
                // deletion; without either there is nothing to ask.
                if (!self || !model) {
                    return;
                }
                ui::Confirmation confirmation;
                confirmation.title = QStringLiteral("Delete ") + title + QStringLiteral("?");
                confirmation.text = confirmation.title;
                confirmation.informativeText = QStringLiteral(
                    "The task stops running for its agent profile. Runs it already made stay in "
                    "the history. The action cannot be undone.");
                confirmation.confirmTitle = QStringLiteral("Delete");
                confirmation.destructive = true;
                // The answer can come after this callback has returned, so the reply holds only
                // the ID and a guarded model, and checks that model again before deleting.
                ui::confirm(self->window(), confirmation, self->window(),
                            [model, taskID](bool confirmed) {
                                if (confirmed && model) {
                                    ui::startTask(model->removeScheduledTask(taskID));
                                }
                            });
            };
            // The cast is valid because the factory above makes nothing but ScheduledTaskCard.
            static_cast<ScheduledTaskCard*>(card)->update(task, workspace, std::move(actions));
        });
    // New cards may still leave the view unfilled, so each listing refresh asks for another check.
    // This keeps the list growing batch by batch until buildCardsInView() finds enough.
    scheduleBuildingCardsInView();
}

// A taller window uncovers room below the last card, and a new width changes how high the cards
// are.
void ScheduledTasksView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    scheduleBuildingCardsInView();
}

// While the list is hidden buildCardsInView() does nothing, so the check has to be asked for again
// once the view appears.
void ScheduledTasksView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    scheduleBuildingCardsInView();
}

void ScheduledTasksView::scheduleBuildingCardsInView()
{
    // After the layout has placed the cards just made, so their heights are known.
    if (m_buildingScheduled || m_builtCount >= m_taskCount) {
        return;
    }
    // Marks a check as pending, so a burst of scroll or resize events leads to a single pass.
    m_buildingScheduled = true;
    // Runs on a later turn of the event loop. With `this` as its context, the call is dropped if
    // the view is destroyed first.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the build, because the refresh() it may trigger has to be able to queue
        // the next check.
        m_buildingScheduled = false;
        buildCardsInView();
    });
}

void ScheduledTasksView::buildCardsInView()
{
    // Tested again here, since the list may have been hidden or the counts changed between
    // queueing and running.
    if (!m_scrollArea || !m_cards->isVisible() || m_builtCount >= m_taskCount) {
        return;
    }
    const int viewportHeight = m_scrollArea->viewport()->height();
    // The lower edge of what is visible, in the coordinates of the scrolled page.
    const int visibleBottom = m_scrollArea->verticalScrollBar()->value() + viewportHeight;
    // The height the cards take at the list's width, whether or not the layout has placed the
    // newest ones yet.
    const int listHeight = m_cards->hasHeightForWidth() ? m_cards->heightForWidth(m_cards->width())
                                                        : m_cards->sizeHint().height();
    // Mapping to the scrolled widget puts the list's end in the same coordinates as visibleBottom,
    // whatever the scroll position.
    const int builtBottom = m_cards->mapTo(m_scrollArea->widget(), QPoint(0, 0)).y() + listHeight;
    // One extra screen is kept ready below the view. With a viewport of 600 scrolled to 300, the
    // visible bottom is 900, and building goes on until the cards end below 1500.
    if (builtBottom > visibleBottom + viewportHeight) {
        return;
    }
    // This may exceed the number of tasks; refresh() cuts it back to m_taskCount, makes the cards
    // and queues the next check.
    m_builtCount += scheduledTaskCardBatch;
    refresh();
}

} // namespace quorvel::app::operations
