/*
 * Builds the sheet that creates or edits a scheduled task, with m_form holding the values being
 * edited. Handlers copy the user's edits from the fields into m_form, and redraw derives labels,
 * visible rows and the Save button's state from it. On show, load fills m_form from the task or
 * from defaults and keeps a copy in m_loaded, which hasEdits compares against. submit passes the
 * form's values to the model and closes the sheet once that succeeds; until it finishes, m_saving
 * turns away a second submit and reject.
 */
#include "app/operations/ScheduledTaskEditor.h"

#include <algorithm>

#include <QAbstractButton>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/operations/RecurrenceRule.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/InputHold.h"
#include "app/ui/ComputerTimeZone.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "app/ui/TimeZoneField.h"
#include "app/ui/ValueStepper.h"

namespace quorvel::app::operations {

namespace {

// The plural is a bare "s", which fits the units editorUnit returns: 1 gives "1 week", 2 gives "2
// weeks".
QString intervalUnitText(std::int64_t count, const QString& unit)
{
    return QString::number(count) + u' ' + unit + (count == 1 ? QString() : QStringLiteral("s"));
}

QString editorUnit(ScheduleFrequency frequency)
{
    switch (frequency) {
    case ScheduleFrequency::weekly:
        return QStringLiteral("week");
    case ScheduleFrequency::monthly:
        return QStringLiteral("month");
    // Covers daily and custom. For custom the word goes unseen, since redraw hides the interval
    // row.
    default:
        return QStringLiteral("day");
    }
}

// The moment whose offsets the zone list shows: the sheet's now.
QDateTime referenceTime(const ScheduledTaskEditor::Options& options)
{
    // Options may carry their own clock; without one the system's is used, as in the constructor
    // and load.
    if (!options.now) {
        return QDateTime::currentDateTimeUtc();
    }
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(options.now().time_since_epoch())
            .count(),
        Qt::UTC);
}

} // namespace

// `options` is moved from at once, so the later initialisers read m_options. Members are
// initialised in declaration order, so m_options has to be declared ahead of m_model and
// m_timezone.
ScheduledTaskEditor::ScheduledTaskEditor(Options options, QWidget* parent)
    : QDialog(parent), m_options(std::move(options)), m_model(m_options.model),
      m_layout(new QFormLayout), m_profile(ui::plainLabel(QString())), m_workspace(new QComboBox),
      m_title(new QLineEdit), m_prompt(new QPlainTextEdit), m_repeats(new QComboBox),
      m_intervalLabel(ui::plainLabel(QString())),
      m_interval(new ui::ValueStepper(QStringLiteral("Interval"), 1, 365, 1)),
      m_weekday(new QComboBox), m_monthDayLabel(ui::plainLabel(QString())),
      m_monthDay(new ui::ValueStepper(QStringLiteral("Day of the month"), 1, 31, 1)),
      m_customRule(new QLineEdit),
      m_ruleHelp(ui::plainLabel(
          QStringLiteral("Advanced recurrence rule, for example FREQ=WEEKLY;BYDAY=MO,TH."))),
      m_firstRun(new QDateTimeEdit), m_timezone(new ui::TimeZoneField(referenceTime(m_options))),
      m_skippedTime(ui::plainLabel(QString())), m_buttons(new QDialogButtonBox)
{
    setObjectName(QStringLiteral("scheduledTaskEditor"));
    setWindowTitle(m_options.task ? QStringLiteral("Edit Scheduled Task")
                                  : QStringLiteral("New Scheduled Task"));
    // Starting values for the showForm call at the end of the constructor; load replaces them when
    // the sheet is shown. The start is cut to the whole minute because the picker shows no
    // seconds.
    m_form.timezone = QString::fromUtf8(ui::computerTimeZone().id());
    m_form.setStart(std::chrono::floor<std::chrono::minutes>(
        m_options.now ? m_options.now() : std::chrono::system_clock::now()));

    m_profile->setObjectName(QStringLiteral("profile"));
    m_workspace->setObjectName(QStringLiteral("workspace"));
    m_workspace->setAccessibleName(QStringLiteral("Workspace"));
    m_workspace->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_title->setObjectName(QStringLiteral("title"));
    m_title->setAccessibleName(QStringLiteral("Title"));
    m_prompt->setObjectName(QStringLiteral("prompt"));
    m_prompt->setAccessibleName(QStringLiteral("Prompt"));
    // Tab moves on to the next field instead of typing a tab character into the prompt.
    m_prompt->setTabChangesFocus(true);
    m_prompt->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_repeats->setObjectName(QStringLiteral("repeats"));
    m_repeats->setAccessibleName(QStringLiteral("Repeats"));
    for (const ScheduleFrequency frequency : scheduleFrequencies) {
        // The raw value travels as item data, so the handler and showForm match by value and the
        // order of the entries can change freely.
        m_repeats->addItem(displayText(frequency), rawValue(frequency));
    }
    m_intervalLabel->setObjectName(QStringLiteral("intervalLabel"));
    m_interval->setObjectName(QStringLiteral("interval"));
    m_interval->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    m_weekday->setObjectName(QStringLiteral("day"));
    m_weekday->setAccessibleName(QStringLiteral("Day"));
    for (const Weekday& day : weekdays) {
        m_weekday->addItem(day.name.toString(), day.code.toString());
    }
    m_monthDayLabel->setObjectName(QStringLiteral("monthDayLabel"));
    m_monthDay->setObjectName(QStringLiteral("monthDay"));
    m_monthDay->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    m_customRule->setObjectName(QStringLiteral("rule"));
    m_customRule->setAccessibleName(QStringLiteral("RRULE"));
    m_ruleHelp->setObjectName(QStringLiteral("ruleHelp"));
    ui::setTextStyle(m_ruleHelp, ui::TextStyle::caption);
    ui::setTextColor(m_ruleHelp, ui::SemanticColor::secondary);
    m_firstRun->setObjectName(QStringLiteral("firstRun"));
    m_firstRun->setAccessibleName(QStringLiteral("First run"));
    m_firstRun->setCalendarPopup(true);
    // The picker shows the wall clock of the schedule's zone, not of this computer's.
    m_firstRun->setTimeSpec(Qt::UTC);
    m_firstRun->setDisplayFormat(QLocale().dateFormat(QLocale::ShortFormat) +
                                 QStringLiteral(" HH:mm"));
    m_timezone->setObjectName(QStringLiteral("timezone"));
    m_timezone->setAccessibleName(QStringLiteral("Timezone"));
    m_skippedTime->setObjectName(QStringLiteral("skippedTime"));
    m_skippedTime->setWordWrap(true);
    // A sentence under the whole form: the form grows only fields that ask to expand, and a
    // label left at its preferred width wraps into a narrow column.
    QSizePolicy notePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // A newly built policy has height-for-width off; it is needed for a wrapped note to get the
    // height of its lines.
    notePolicy.setHeightForWidth(true);
    m_skippedTime->setSizePolicy(notePolicy);
    ui::setTextStyle(m_skippedTime, ui::TextStyle::caption);
    ui::setTextColor(m_skippedTime, ui::SemanticColor::orange);

    // Every edit goes to the form; loading is done under signal blockers and never reads as one.
    connect(m_workspace, &QComboBox::activated, this,
            [this](int index) { m_form.workspaceID = m_workspace->itemData(index).toString(); });
    // textEdited fires for the user's typing but not for setText, so showForm can fill this field
    // without a blocker. The same holds for the custom rule.
    connect(m_title, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_form.title = text;
        redraw();
    });
    // Unlike textEdited, textChanged also fires when the text is set from code, which is why
    // showForm blocks this field's signals.
    connect(m_prompt, &QPlainTextEdit::textChanged, this, [this] {
        m_form.prompt = m_prompt->toPlainText();
        fitPrompt();
        redraw();
    });
    connect(m_repeats, &QComboBox::activated, this, [this](int index) {
        // Item data that names no known frequency is taken as custom, which shows the rule text
        // for editing.
        m_form.frequency = scheduleFrequency(m_repeats->itemData(index).toString())
                               .value_or(ScheduleFrequency::custom);
        redraw();
    });
    // The number goes into the form and back to the stepper before redraw, so field, form and the
    // "Every 2 weeks" label agree.
    m_interval->setEditHandler([this](std::int64_t value) {
        m_form.interval = value;
        m_interval->setValue(value);
        redraw();
    });
    connect(m_weekday, &QComboBox::activated, this,
            [this](int index) { m_form.weekday = m_weekday->itemData(index).toString(); });
    m_monthDay->setEditHandler([this](std::int64_t value) {
        m_form.monthDay = value;
        m_monthDay->setValue(value);
        redraw();
    });
    connect(m_customRule, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_form.customRule = text;
        redraw();
    });
    // The picker shows minutes: an edited start is the minute shown, not a hidden second of the
    // stored one.
    connect(m_firstRun, &QDateTimeEdit::dateTimeChanged, this, [this](const QDateTime& value) {
        // The picker's value is a wall-clock reading merely tagged as UTC. Converting it to a real
        // zone here would shift the hour the user typed.
        m_form.startWallClock =
            QDateTime(value.date(), QTime(value.time().hour(), value.time().minute()), Qt::UTC);
        redraw();
    });
    // The time typed stays the time of the first run in whichever zone is typed.
    m_timezone->setEditHandler([this](const QString& text) {
        m_form.timezone = text;
        redraw();
    });

    m_layout->addRow(QStringLiteral("Agent profile"), m_profile);
    m_layout->addRow(QStringLiteral("Workspace"), m_workspace);
    m_layout->addRow(QStringLiteral("Title"), m_title);
    m_layout->addRow(QStringLiteral("Prompt"), m_prompt);
    m_layout->addRow(QStringLiteral("Repeats"), m_repeats);
    m_layout->addRow(m_intervalLabel, m_interval);
    m_layout->addRow(QStringLiteral("Day"), m_weekday);
    m_layout->addRow(m_monthDayLabel, m_monthDay);
    m_layout->addRow(QStringLiteral("RRULE"), m_customRule);
    m_layout->addRow(QString(), m_ruleHelp);
    m_layout->addRow(QStringLiteral("First run"), m_firstRun);
    m_layout->addRow(QStringLiteral("Timezone"), m_timezone);
    // Added without a label, so the note spans both columns.
    m_layout->addRow(m_skippedTime);
    m_layout->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);

    m_cancel = m_buttons->addButton(QDialogButtonBox::Cancel);
    m_save =
        m_buttons->addButton(m_options.task ? QStringLiteral("Save") : QStringLiteral("Create"),
                             QDialogButtonBox::AcceptRole);
    m_save->setObjectName(QStringLiteral("save"));
    // The box's accepted() would close at once; the sheet closes when the model says so.
    connect(m_save, &QPushButton::clicked, this, [this] { submit(); });
    auto* guard = ui::CloseGuard::install(
        this,
        {.hasChanges = [this] { return hasEdits(); },
         .isBusy = [this] { return m_saving; },
         .informativeText = QStringLiteral("What you typed in this scheduled task is not saved.")});
    // Cancel goes to the guard instead of straight to reject, so that the hasEdits and m_saving
    // callbacks given above can be consulted first.
    connect(m_cancel, &QPushButton::clicked, guard, &ui::CloseGuard::requestClose);
    if (m_model) {
        // The profile and its granted workspaces come from the model's state, so both are shown
        // anew when it changes. showForm is not called here: it would set the text fields again
        // while the user types.
        connect(m_model, &AppModel::stateChanged, this, [this] {
            showWorkspaces();
            redraw();
        });
    }

    // What is typed while the task is saved would go with the sheet: input waits, and says so.
    m_hold = new ui::InputHold(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->addLayout(m_layout);
    column->addWidget(m_hold->note());
    column->addWidget(m_buttons);
    ui::tabThroughButtonsAsDrawn(this, m_buttons, m_timezone);
    setFixedWidth(560);
    m_save->setAutoDefault(true);
    m_save->setDefault(true);
    // Has to stay last: showForm ends in redraw, which uses m_save and the rows added to m_layout.
    showForm();
}

bool ScheduledTaskEditor::hasEdits() const
{
    // A stepper takes a typed number only once the owner is done with it: until then the form
    // has not seen it, yet Escape would drop it.
    if (m_interval->field()->isModified() || m_monthDay->field()->isModified()) {
        return true;
    }
    // Before the first load m_loaded is empty and nothing counts as edited. Comparing values
    // instead of keeping a changed flag means that text typed and then taken back leaves no edit.
    return m_loaded && m_form != *m_loaded;
}

// Finds whom the task belongs to: the profile of the task being edited, else the target given in
// the options, else the one selected in the model. The id is looked up in the current state at
// each call, so a profile that has since been removed gives nothing. The result is a copy and does
// not depend on the snapshot staying alive.
std::optional<core_client::AccessProfile> ScheduledTaskEditor::profile() const
{
    QString id;
    if (m_options.task) {
        id = QString::fromStdString(m_options.task->accessProfileId);
    } else if (m_options.targetProfileID) {
        id = *m_options.targetProfileID;
    } else if (m_model) {
        id = m_model->selectedAccessProfileID();
    }
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    if (id.isEmpty() || !state) {
        return std::nullopt;
    }
    const std::string wanted = id.toStdString();
    for (const core_client::AccessProfile& profile : state->accessProfiles) {
        if (profile.id == wanted) {
            return profile;
        }
    }
    return std::nullopt;
}

// The fields outlive this part of the sheet while it goes: a stepper that loses the focus then
// would hand its number to an editor already gone.
ScheduledTaskEditor::~ScheduledTaskEditor()
{
    m_interval->setEditHandler({});
    m_monthDay->setEditHandler({});
    m_timezone->setEditHandler({});
}

QLineEdit* ScheduledTaskEditor::timezoneField() const
{
    return m_timezone->lineEdit();
}

void ScheduledTaskEditor::showEvent(QShowEvent* event)
{
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored; loading then would throw away what was typed. Showing the sheet from code does
    // start again from the task.
    if (!event->spontaneous()) {
        load();
    }
    QDialog::showEvent(event);
}

void ScheduledTaskEditor::load()
{
    const auto& task = m_options.task;
    // A task without a workspace becomes an empty string, the same data the "No workspace" entry
    // carries, so showWorkspaces selects that entry.
    m_form.workspaceID =
        task && task->workspaceId ? QString::fromStdString(*task->workspaceId) : QString();
    m_form.title = task ? QString::fromStdString(task->title) : QString();
    m_form.prompt = task ? QString::fromStdString(task->prompt) : QString();
    m_form.timezone = task ? QString::fromStdString(task->schedule.timezone)
                           : QString::fromUtf8(ui::computerTimeZone().id());
    const auto now = std::chrono::floor<std::chrono::minutes>(
        m_options.now ? m_options.now() : std::chrono::system_clock::now());
    // A start that is not a full date-time with an offset is no date: the sheet starts now.
    if (!task || !m_form.loadStart(QString::fromStdString(task->schedule.dtstart))) {
        m_form.setStart(now);
    }
    m_form.loadRule(task ? QString::fromStdString(task->schedule.rrule)
                         : QStringLiteral("FREQ=DAILY;INTERVAL=1"));
    // The copy belongs after the last loading step and before the fields are filled: whatever
    // changes m_form from here on counts as an edit.
    m_loaded = m_form;
    showForm();
}

void ScheduledTaskEditor::showWorkspaces()
{
    const QSignalBlocker workspaceBlock(m_workspace);
    m_workspace->clear();
    m_workspace->addItem(QStringLiteral("No workspace"), QString());
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    const auto owner = profile();
    if (state && owner) {
        QStringList ids;
        // `ids` is filled alongside the names, so one index must address the same workspace in
        // both. The loop relies on that when it filters by id and adds by name.
        const std::vector<ui::ShownName> titles =
            ui::shownRecordNames(*state, ui::NamedRecord::workspace, &ids);
        for (qsizetype index = 0; index < ids.size(); ++index) {
            if (std::find(owner->workspaceIds.begin(), owner->workspaceIds.end(),
                          ids.at(index).toStdString()) != owner->workspaceIds.end()) {
                ui::addNamedItem(m_workspace, titles.at(static_cast<std::size_t>(index)),
                                 ids.at(index));
            }
        }
    }
    // A workspace no longer granted is not offered; it stays chosen in the form.
    m_workspace->setCurrentIndex(m_workspace->findData(m_form.workspaceID));
}

void ScheduledTaskEditor::showForm()
{
    // Setting the text would otherwise run the handler and write toPlainText back into the form.
    // That can differ from the stored prompt, for example in its line ends, and would look like an
    // edit.
    const QSignalBlocker promptBlock(m_prompt);
    // setDateTime emits dateTimeChanged, whose handler drops seconds. Unblocked, a stored start of
    // 09:00:30 would become 09:00:00 in the form and no longer equal m_loaded, so an untouched
    // sheet would ask about unsaved changes.
    const QSignalBlocker firstRunBlock(m_firstRun);

    showWorkspaces();
    m_title->setText(m_form.title);
    m_prompt->setPlainText(m_form.prompt);
    m_repeats->setCurrentIndex(m_repeats->findData(rawValue(m_form.frequency)));
    m_interval->setValue(m_form.interval);
    m_weekday->setCurrentIndex(m_weekday->findData(m_form.weekday));
    m_monthDay->setValue(m_form.monthDay);
    m_customRule->setText(m_form.customRule);
    m_firstRun->setDateTime(m_form.startWallClock);
    m_timezone->setZone(m_form.timezone);
    fitPrompt();
    redraw();
}

// Brings what depends on the form up to date without writing to the form, so handlers can call it
// after each edit. It leaves the text fields alone and so does not disturb the cursor.
void ScheduledTaskEditor::redraw()
{
    const auto owner = profile();
    m_profile->setText(owner ? ui::visibleName(ui::fromOutsideUtf8(owner->name))
                             : QStringLiteral("No profile selected"));
    ui::setTextColor(m_profile, owner ? ui::SemanticColor::primary : ui::SemanticColor::secondary);

    const ScheduleFrequency frequency = m_form.frequency;
    m_intervalLabel->setText(QStringLiteral("Every ") +
                             intervalUnitText(m_form.interval, editorUnit(frequency)));
    m_monthDayLabel->setText(QStringLiteral("Day ") + QString::number(m_form.monthDay) +
                             QStringLiteral(" of the month"));
    // Hiding a row takes its label along but leaves the form's value: going from weekly to monthly
    // and back finds the same weekday.
    m_layout->setRowVisible(m_interval, frequency != ScheduleFrequency::custom);
    m_layout->setRowVisible(m_weekday, frequency == ScheduleFrequency::weekly);
    m_layout->setRowVisible(m_monthDay, frequency == ScheduleFrequency::monthly);
    m_layout->setRowVisible(m_customRule, frequency == ScheduleFrequency::custom);
    m_layout->setRowVisible(m_ruleHelp, frequency == ScheduleFrequency::custom);
    // Said before saving: what the runs do on a day the typed time does not exist.
    const QString skipped = m_form.skippedTimeNote();
    m_skippedTime->setText(skipped);
    m_layout->setRowVisible(m_skippedTime, !skipped.isEmpty());
    m_save->setEnabled(m_form.canSave(owner.has_value()));
    // Rows come and go with the frequency; the sheet's height follows them.
    if (isVisible()) {
        adjustSize();
    }
}

void ScheduledTaskEditor::fitPrompt()
{
    // Grows with its lines from 4 to 10, then scrolls.
    const int lines = std::clamp(static_cast<int>(m_prompt->document()->size().height()), 4, 10);
    const QMargins margins = m_prompt->contentsMargins();
    // The document margin counts twice, above and below the text. With 4 lines of 16 pixels, a
    // document margin of 4 and contents margins of 1, the height is 64 + 8 + 2 = 74.
    m_prompt->setFixedHeight(lines * m_prompt->fontMetrics().lineSpacing() +
                             static_cast<int>(2 * m_prompt->document()->documentMargin()) +
                             margins.top() + margins.bottom());
}

void ScheduledTaskEditor::submit()
{
    if (m_saving || !m_model) {
        return;
    }
    const auto owner = profile();
    // The button's state dates from the last redraw, so profile and form are checked again at the
    // moment of saving. Passing true is right here because the missing profile was ruled out just
    // before.
    if (!owner || !m_form.canSave(true)) {
        return;
    }
    // Filled by position: the order rule, start, zone has to match the fields of Schedule.
    const core_client::Schedule schedule{m_form.recurrenceRule().toStdString(),
                                         m_form.startText().toStdString(),
                                         m_form.timezone.toStdString()};
    // No workspace is handed over as an absent value, not as an empty id.
    const std::optional<QString> workspaceID =
        m_form.workspaceID.isEmpty() ? std::nullopt : std::optional<QString>(m_form.workspaceID);
    const QString profileID = QString::fromStdString(owner->id);
    // Flag and hold are set before the task starts. Set afterwards, they would stay on for good if
    // `finished` ran at once.
    m_saving = true;
    m_hold->setHeld(true);
    // Runs for both outcomes. After a failure the sheet stays open and takes input again with the
    // form as it was, so the user can retry.
    auto finished = [this](bool succeeded) {
        m_saving = false;
        m_hold->setHeld(false);
        if (succeeded) {
            accept();
        }
    };
    if (const auto& task = m_options.task) {
        // The sheet does not edit whether the task runs: a switch flipped elsewhere while the
        // sheet was open stays as the state has it now.
        bool enabled = task->enabled;
        if (const StateSnapshot state = m_model->state()) {
            for (const core_client::ScheduledTask& current : state->scheduledTasks) {
                if (current.id == task->id) {
                    enabled = current.enabled;
                }
            }
        }
        ui::startTask(this,
                      m_model->updateScheduledTask(QString::fromStdString(task->id), profileID,
                                                   workspaceID, m_form.title, m_form.prompt,
                                                   enabled, schedule),
                      finished);
        // Keeps an edit from going on to create a second task below.
        return;
    }
    // A new task starts out enabled; the sheet has no switch for it.
    ui::startTask(this,
                  m_model->createScheduledTask(profileID, workspaceID, m_form.title, m_form.prompt,
                                               true, schedule),
                  finished);
}

void ScheduledTaskEditor::reject()
{
    // Escape arrives here through QDialog. While saving it is ignored, so the sheet is still there
    // to show the outcome; accept, called on success, does not pass through this check.
    if (m_saving) {
        return;
    }
    QDialog::reject();
}

} // namespace quorvel::app::operations
