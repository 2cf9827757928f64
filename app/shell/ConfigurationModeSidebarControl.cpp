/*
 * Builds a sidebar row and a popup of agent profiles and keeps both in step with the model. Model
 * signals, clock ticks, opening the popover and the start or end of a change all lead to
 * refreshContent(), which takes a fresh list from profiles() and writes it into the widgets.
 * Changes run the other way: a handler sets m_changing, starts a coroutine on the model, and the
 * coroutine clears the flag when the call ends. The coroutines are static and hold QPointers
 * because the control or the model may go away while they are suspended.
 */
#include "app/shell/ConfigurationModeSidebarControl.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>

#include "app/ui/DisplayHelpers.h"
#include "app/ui/PlainText.h"
#include "app/ui/Theme.h"
#include "app/ui/ToggleSwitch.h"

namespace quorvel::app::shell {

using ui::plainLabel;
using ui::plainToolTip;
using ui::setSymbol;
using ui::setTextColor;
using ui::setTextStyle;
using ui::symbolLabel;

namespace {

// profiles() skips this id, so the profile is neither listed nor counted as active.
const QString builtInProfileID = QStringLiteral("default");

// The line is returned without a parent; the layout it is added to gives it an owner.
QFrame* makeDivider()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    setTextColor(line, ui::SemanticColor::separator);
    return line;
}

} // namespace

// m_options is declared before m_model and so is initialised first. m_model has to read the
// pointer from m_options, because the parameter has been moved from by then. A null model is
// accepted: the list stays empty and the row disabled.
ConfigurationModeSidebarControl::ConfigurationModeSidebarControl(Options options, QWidget* parent)
    : QWidget(parent), m_options(std::move(options)), m_model(m_options.model)
{
    // Calling an empty std::function throws, and both the next statement and tick() call this one
    // without checking.
    if (!m_options.now) {
        m_options.now = [] { return std::chrono::system_clock::now(); };
    }
    // Needed before the first refreshContent(): profiles() decides what is active by this date.
    m_tickDate = m_options.now();

    // The sidebar row: the switch and the button both only open the popover.
    m_sidebarRow = new QWidget;
    m_sidebarRow->setObjectName(QStringLiteral("configurationModeRow"));
    m_sidebarRow->setToolTip(plainToolTip(
        QStringLiteral("Choose which agent profiles have Configuration Mode enabled.")));
    m_sidebarSwitch = new ui::ToggleSwitch(QStringLiteral("Configuration Mode"));
    // The requested value is dropped. refreshContent(), run by showProfiles(), sets the switch
    // from the number of active profiles.
    m_sidebarSwitch->setToggleHandler([this](bool) { showProfiles(); });
    m_sidebarButton = new QPushButton;
    m_sidebarButton->setFlat(true);
    m_sidebarButton->setObjectName(QStringLiteral("configurationModeButton"));
    m_sidebarButton->setAccessibleName(QStringLiteral("Config mode"));
    m_sidebarButton->setCursor(Qt::PointingHandCursor);
    m_sidebarButton->setStyleSheet(
        QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; }"));
    auto* buttonLabel = plainLabel(QStringLiteral("Config mode"));
    m_sidebarCount = plainLabel(QString());
    setTextStyle(m_sidebarCount, ui::TextStyle::caption);
    setTextColor(m_sidebarCount, ui::SemanticColor::secondary);
    const int symbolSize = QFontMetrics(font()).height() - 2;
    m_sidebarUnconfirmed =
        symbolLabel(u"questionmark.circle", symbolSize, ui::SemanticColor::secondary);
    m_sidebarUnconfirmed->setAccessibleName(QStringLiteral("Refresh status"));
    auto* buttonRow = new QHBoxLayout(m_sidebarButton);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(4);
    buttonRow->addWidget(buttonLabel);
    buttonRow->addStretch(1);
    buttonRow->addWidget(m_sidebarUnconfirmed);
    buttonRow->addWidget(m_sidebarCount);
    // QPushButton computes its size hint from its own text and icon and ignores a layout placed
    // inside it, so room for the label has to be reserved by hand.
    m_sidebarButton->setMinimumHeight(buttonLabel->sizeHint().height() + 4);
    connect(m_sidebarButton, &QPushButton::clicked, this, [this] { showProfiles(); });

    auto* row = new QHBoxLayout(m_sidebarRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(m_sidebarSwitch, 0, Qt::AlignVCenter);
    row->addWidget(m_sidebarButton, 1);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_sidebarRow);

    // The popover: its own top-level popup, so it may reach past the sidebar.
    m_popover = new QFrame(this, Qt::Popup);
    m_popover->setObjectName(QStringLiteral("configurationModePopover"));
    m_popover->setFrameShape(QFrame::StyledPanel);
    // With margins of 18 on both sides, at most 344 remain for the wrapped texts and the rows.
    m_popover->setFixedWidth(380);
    auto* column = new QVBoxLayout(m_popover);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(14);
    auto* headline = plainLabel(QStringLiteral("Configuration Mode"));
    setTextStyle(headline, ui::TextStyle::headline);
    auto* explanation =
        plainLabel(QStringLiteral("Enable a profile using its saved duration and permissions."));
    explanation->setWordWrap(true);
    setTextColor(explanation, ui::SemanticColor::secondary);
    m_emptyMessage =
        plainLabel(QStringLiteral("Create an agent profile to enable Configuration Mode."));
    m_emptyMessage->setWordWrap(true);
    column->addWidget(headline);
    column->addWidget(explanation);
    column->addWidget(m_emptyMessage);

    m_list = new QWidget;
    auto* listColumn = new QVBoxLayout(m_list);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(14);
    auto* scroll = m_scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("configurationModeProfiles"));
    // The holder follows the viewport's width, so long names wrap; with the horizontal bar off
    // they could not be reached by scrolling.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* rowsHolder = new QWidget;
    m_rowsLayout = new QVBoxLayout(rowsHolder);
    m_rowsLayout->setContentsMargins(0, 0, 4, 0);
    m_rowsLayout->setSpacing(14);
    // This stretch must stay the last item: it pushes the rows to the top, and rebuildRows()
    // inserts each row just before it.
    m_rowsLayout->addStretch(1);
    scroll->setWidget(rowsHolder);
    listColumn->addWidget(scroll);
    listColumn->addWidget(makeDivider());
    auto* footer = new QHBoxLayout;
    m_disableAll = new QPushButton(QStringLiteral("Disable all"));
    m_refreshStatus = new QPushButton(QStringLiteral("Refresh status"));
    footer->addWidget(m_disableAll);
    footer->addStretch(1);
    footer->addWidget(m_refreshStatus);
    listColumn->addLayout(footer);
    column->addWidget(m_list);
    // The flag is set before the task starts. A QCoro task runs at once up to its first
    // suspension, so one that finishes immediately has already called setChanging(false) on
    // return; setting the flag afterwards would leave the controls locked. Dropping the returned
    // task does not stop it.
    connect(m_disableAll, &QPushButton::clicked, this, [this] {
        setChanging(true);
        disableAll(QPointer<ConfigurationModeSidebarControl>(this), m_model);
    });
    // m_changing is not touched here; during a refresh only the model's busy state can disable the
    // controls.
    connect(m_refreshStatus, &QPushButton::clicked, this, [this] { refreshStatus(m_model); });

    // These signals cover the three things refreshContent() reads from the model. With this as the
    // context object, Qt drops the connections when the control is destroyed.
    if (m_model) {
        connect(m_model, &AppModel::stateChanged, this, [this] { refreshContent(); });
        connect(m_model, &AppModel::isBusyChanged, this, [this] { refreshContent(); });
        connect(m_model, &AppModel::unconfirmedConfigurationProfileIDsChanged, this,
                [this] { refreshContent(); });
    }
    // Comes after all the widgets are built, since refreshContent() uses them without null checks.
    refreshContent();

    // Started last, because the loop begins running inside this call and its ticks need a finished
    // control. Without a clock m_ticks stays empty and the destructor has nothing to cancel.
    if (m_options.clock) {
        m_ticks.emplace();
        tickLoop(QPointer<ConfigurationModeSidebarControl>(this), m_ticks->token(), m_options.clock,
                 m_options.tickInterval);
    }
}

// Cancels the sleep the tick loop is waiting in. The loop's QPointer is still set while this body
// runs, so a loop resumed from here is stopped by the false result of sleep(), not by the pointer
// check.
ConfigurationModeSidebarControl::~ConfigurationModeSidebarControl()
{
    if (m_ticks) {
        m_ticks->cancel();
    }
}

// The parameters are taken by value so that they live in the coroutine's frame, including a share
// in the clock. Each sleep starts after the previous tick has returned, so ticks are spaced by the
// interval plus the time a refresh takes; no error adds up, because tick() reads the date anew.
QCoro::Task<void> ConfigurationModeSidebarControl::tickLoop(
    QPointer<ConfigurationModeSidebarControl> control, platform::CancellationToken cancellation,
    std::shared_ptr<platform::Clock> clock, std::chrono::milliseconds interval)
{
    try {
        while (true) {
            // The control can be deleted during this wait, so the pointer is checked after every
            // sleep and before it is used.
            const bool slept = co_await clock->sleep(interval, cancellation);
            if (!slept || !control) {
                co_return;
            }
            control->tick();
        }
    } catch (...) {
        // A top-level task: nothing may escape it.
    }
}

// After construction this alone moves m_tickDate. Refreshes caused by model signals reuse the last
// tick's date, so with a 1000 ms interval a mode expiring 300 ms after a tick shows as active for
// about 700 ms more.
void ConfigurationModeSidebarControl::tick()
{
    m_tickDate = m_options.now();
    refreshContent();
}

bool ConfigurationModeSidebarControl::isShowingProfiles() const
{
    return m_popover->isVisible();
}

// The content is refreshed before adjustSize(), so the popover is measured and placed with the
// rows it is about to show.
void ConfigurationModeSidebarControl::showProfiles()
{
    refreshContent();
    m_popover->adjustSize();
    // Beside the row, on its trailing side, kept on the screen.
    QPoint position = m_sidebarRow->mapToGlobal(QPoint(m_sidebarRow->width() + 8, 0));
    // Lines up the bottom edges of popover and row. For a row at y 900 that is 24 high and a
    // popover 300 high, y becomes 900 - (300 - 24) = 624, and both end at 924.
    position.ry() -= m_popover->sizeHint().height() - m_sidebarRow->height();
    if (const QScreen* screen = m_sidebarRow->screen()) {
        const QRect available = screen->availableGeometry();
        position.setX(qMin(position.x(), available.right() - m_popover->width()));
        // The inner qMax keeps the upper bound from falling below the lower one, which qBound
        // requires. On a screen spanning 0 to 767, a popover 900 high gives -133, raised to 0, so
        // its top stays visible.
        position.setY(qBound(available.top(), position.y(),
                             qMax(available.top(), available.bottom() - m_popover->height())));
    }
    m_popover->move(position);
    m_popover->show();
}

// Lists the profiles in the state's order, judged at m_tickDate. The result is empty without a
// model or before it has a state.
std::vector<ConfigurationModeSidebarControl::Profile>
ConfigurationModeSidebarControl::profiles() const
{
    std::vector<Profile> listed;
    if (!m_model || !m_model->state()) {
        return listed;
    }
    const QSet<QString>& unconfirmed = m_model->unconfirmedConfigurationProfileIDs();
    const std::vector<ui::ShownName> names =
        ui::shownRecordNames(*m_model->state(), ui::NamedRecord::agentProfile);
    std::size_t index = 0;
    for (const auto& profile : m_model->state()->accessProfiles) {
        // Names are paired with profiles by position, so the index moves on before the built-in
        // profile is skipped. With the built-in one first, the next profile takes name 1, not 0.
        const ui::ShownName& name = names.at(index++);
        const QString id = QString::fromStdString(profile.id);
        if (id == builtInProfileID) {
            continue;
        }
        const auto& mode = profile.configurationMode;
        Profile entry{id, name.text, name.warning, mode.isActive(m_tickDate), {}};
        // The order of the cases matters: an unconfirmed profile says only that its status is
        // unavailable, even if the state calls it active. Its active flag is kept, so it still
        // counts and its switch still shows on.
        if (unconfirmed.contains(id)) {
            entry.status = QStringLiteral("Status unavailable");
        } else if (entry.active && mode.isManual()) {
            entry.status = QStringLiteral("Until you turn it off");
        } else if (entry.active) {
            entry.status = QStringLiteral("Until ") + ui::formattedTimestamp(mode.expiresAt);
        } else if (mode.isManual()) {
            entry.status = QStringLiteral("Duration: Until you turn it off");
        } else {
            entry.status = QStringLiteral("Duration: 30 minutes");
        }
        listed.push_back(std::move(entry));
    }
    return listed;
}

// Brings every widget in line with the model and m_tickDate. It starts no change and can be called
// at any time after construction.
void ConfigurationModeSidebarControl::refreshContent()
{
    const std::vector<Profile> listed = profiles();
    const bool hasState = m_model && m_model->state();
    const bool busy = m_model && m_model->isBusy();
    const bool hasUnconfirmed = m_model && !m_model->unconfirmedConfigurationProfileIDs().isEmpty();
    m_activeCount = 0;
    for (const auto& profile : listed) {
        m_activeCount += profile.active ? 1 : 0;
    }

    m_sidebarSwitch->setOn(m_activeCount > 0);
    m_sidebarSwitch->setAccessibleDescription(
        hasUnconfirmed ? QStringLiteral("Status unavailable")
                       : QString::number(m_activeCount) + QStringLiteral(" active profiles"));
    m_sidebarUnconfirmed->setVisible(hasUnconfirmed);
    // The count gives way to the question mark, so the two are never shown together.
    m_sidebarCount->setVisible(!hasUnconfirmed && m_activeCount > 0);
    m_sidebarCount->setText(QString::number(m_activeCount) + QStringLiteral(" active"));
    m_sidebarRow->setEnabled(hasState && !m_changing && !busy);

    // Rows are kept while ids, names and warnings match in the same order, so a tick does not
    // replace a switch the user is pressing. Comparing sizes first keeps the index within m_rows.
    bool sameRows = listed.size() == m_rows.size();
    for (std::size_t index = 0; sameRows && index < listed.size(); ++index) {
        sameRows =
            listed[index].id == m_rows[index].id &&
            listed[index].name == m_rows[index].name->text() &&
            ui::nameWarningLine(listed[index].nameWarning) == m_rows[index].nameWarning->text();
    }
    if (!sameRows) {
        rebuildRows(listed);
    }
    const QSet<QString> unconfirmed =
        m_model ? m_model->unconfirmedConfigurationProfileIDs() : QSet<QString>();
    // Both lists now have the same length and order, either by the comparison or by the rebuild,
    // so one index serves both.
    for (std::size_t index = 0; index < listed.size(); ++index) {
        const ProfileRow& row = m_rows[index];
        row.status->setText(listed[index].status);
        row.toggle->setOn(listed[index].active);
        // An unconfirmed profile's switch stays locked until the model drops its id from the set.
        row.toggle->setEnabled(!m_changing && !busy && !unconfirmed.contains(row.id));
    }

    // As high as the rows, up to 300 points; beyond that the rows scroll.
    m_scroll->setFixedHeight(qMin(300, m_scroll->widget()->sizeHint().height()));
    m_emptyMessage->setVisible(listed.empty());
    // The built-in profile is never listed: when it is the only one, saying to create a profile
    // must not read as if there were none.
    const bool builtInOnly = hasState && !m_model->state()->accessProfiles.empty();
    // builtInOnly is also true when other profiles exist, but the message is hidden then. With
    // nothing listed, any profile in the state must be the built-in one.
    m_emptyMessage->setText(
        builtInOnly ? QStringLiteral("The default agent profile cannot use Configuration Mode. "
                                     "Create another agent profile to enable it.")
                    : QStringLiteral("Create an agent profile to enable Configuration Mode."));
    m_list->setVisible(!listed.empty());
    // Unconfirmed profiles keep this button usable even with a count of 0, since one of them may
    // be on without the state showing it.
    m_disableAll->setEnabled(!m_changing && !busy && (m_activeCount > 0 || hasUnconfirmed));
    m_refreshStatus->setVisible(hasUnconfirmed);
    m_refreshStatus->setEnabled(!m_changing && !busy);
    // A hidden popover is sized by showProfiles() when it opens.
    if (m_popover->isVisible()) {
        m_popover->adjustSize();
    }
}

void ConfigurationModeSidebarControl::rebuildRows(const std::vector<Profile>& listed)
{
    // Old rows leave the layout at once, because deletion waits for the event loop and they would
    // otherwise take up space among the new ones. Labels and buttons go with their holder.
    for (const ProfileRow& row : m_rows) {
        // Deleted later: rows may be rebuilt from inside one of their own handlers.
        row.holder->hide();
        m_rowsLayout->removeWidget(row.holder);
        row.holder->deleteLater();
    }
    m_rows.clear();
    const int symbolSize = QFontMetrics(font()).height();
    for (const auto& profile : listed) {
        auto* holder = new QWidget;
        auto* texts = new QWidget(holder);
        auto* name = plainLabel(profile.name, texts);
        name->setWordWrap(true);
        // Room for two lines: with a line spacing of 16 the limit is 34, and longer names are cut
        // off.
        name->setMaximumHeight(QFontMetrics(name->font()).lineSpacing() * 2 + 2);
        QLabel* nameWarning = ui::nameWarningLabel(QStringLiteral("nameWarning"), texts);
        ui::showNameWarning(nameWarning, profile.nameWarning);
        auto* status = plainLabel(profile.status, texts);
        setTextStyle(status, ui::TextStyle::caption);
        setTextColor(status, ui::SemanticColor::secondary);
        auto* textColumn = new QVBoxLayout(texts);
        textColumn->setContentsMargins(0, 0, 0, 0);
        textColumn->setSpacing(3);
        textColumn->addWidget(name);
        textColumn->addWidget(nameWarning);
        textColumn->addWidget(status);

        auto* toggle =
            new ui::ToggleSwitch(QStringLiteral("Enable Configuration Mode for ") + profile.name,
                                 ui::ToggleSwitch::ControlSize::small, holder);
        // The handlers below outlive the list that profile refers to, so they capture a copy of
        // the id.
        const QString id = profile.id;
        // The flag goes first here too, as for "Disable all". The refresh it causes may replace
        // this very row while its handler is running.
        toggle->setToggleHandler([this, id](bool enabled) {
            setChanging(true);
            change(QPointer<ConfigurationModeSidebarControl>(this), m_model, id, enabled);
        });
        auto* settings = new QPushButton(holder);
        settings->setFlat(true);
        settings->setCursor(Qt::PointingHandCursor);
        settings->setIcon(QIcon(ui::symbolPixmap(
            u"arrow.up.right.square", symbolSize,
            ui::semanticColor(ui::SemanticColor::secondary, palette()), devicePixelRatioF())));
        settings->setIconSize(QSize(symbolSize, symbolSize));
        settings->setToolTip(
            plainToolTip(QStringLiteral("Open Configuration Mode settings for ") + profile.name));
        settings->setAccessibleName(QStringLiteral("Configuration Mode settings for ") +
                                    profile.name);
        settings->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px; }"));
        connect(settings, &QPushButton::clicked, this, [this, id] { openSettings(id); });

        auto* line = new QHBoxLayout(holder);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        line->addWidget(texts, 1);
        line->addWidget(toggle, 0, Qt::AlignVCenter);
        line->addWidget(settings, 0, Qt::AlignVCenter);
        // Goes in before the stretch: the first row sees a count of 1 and lands at 0, the second
        // sees 2 and lands at 1.
        m_rowsLayout->insertWidget(m_rowsLayout->count() - 1, holder);
        m_rows.push_back(ProfileRow{id, holder, name, nameWarning, status, toggle, settings});
    }
}

// The refresh locks or unlocks all controls together. When a change ends, it also sets the
// switches from the state again, so a failed change does not leave one in the wrong position.
void ConfigurationModeSidebarControl::setChanging(bool changing)
{
    m_changing = changing;
    refreshContent();
}

// The popover is hidden first, because an open popup holds mouse and keyboard input.
void ConfigurationModeSidebarControl::openSettings(const QString& profileID)
{
    m_popover->hide();
    if (m_options.openSettings) {
        m_options.openSettings(profileID);
    }
}

// The id is taken by value because the row whose handler passed it may be deleted before the model
// answers.
QCoro::Task<void>
ConfigurationModeSidebarControl::change(QPointer<ConfigurationModeSidebarControl> control,
                                        QPointer<AppModel> model, QString profileID, bool enabled)
{
    try {
        if (model) {
            co_await model->changeConfigurationMode(profileID, enabled, false);
        }
    } catch (...) {
        // The model reports its own failures; the control only ends its change.
    }
    // Reached after success, failure or a missing model alike; otherwise m_changing would stay set
    // and the controls locked.
    if (control) {
        control->setChanging(false);
    }
}

// Follows the same course as change(), but passes no ids: the choice of profiles is left to the
// model.
QCoro::Task<void>
ConfigurationModeSidebarControl::disableAll(QPointer<ConfigurationModeSidebarControl> control,
                                            QPointer<AppModel> model)
{
    try {
        if (model) {
            co_await model->disableAllConfigurationModes();
        }
    } catch (...) {
        // The model reports its own failures; the control only ends its change.
    }
    if (control) {
        control->setChanging(false);
    }
}

// Takes no control, as there is no flag to clear; new state arrives through the model's signals.
QCoro::Task<void> ConfigurationModeSidebarControl::refreshStatus(QPointer<AppModel> model)
{
    try {
        if (model) {
            co_await model->refresh();
        }
    } catch (...) {
        // A top-level task: nothing may escape it.
    }
}

} // namespace quorvel::app::shell
