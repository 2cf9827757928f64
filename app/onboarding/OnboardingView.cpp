/*
 * Draws the setup wizard as one dialog over an OnboardingModel that holds the progress, token,
 * busy flag, error and found event. Input handlers copy the progress, change the copy and hand it
 * back with setProgress(); the model's signals then lead to render(), which redraws from the
 * model. render() compares pageSignature() with the last one and has rebuildPage() replace the
 * page when they differ, so what a page shows must be part of its signature. New audit events
 * reach the model through stateInstalled(), which starts checkHistory(). Progress is persisted on
 * step changes and on closing, and the model is released in the destructor.
 */
#include "app/onboarding/OnboardingView.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/onboarding/OnboardingModel.h"
#include "app/platform/PlatformServices.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::onboarding {
namespace {

// A count with its unit, singular for one.
QString counted(std::int64_t count, const char* unit)
{
    // The unit must be a Latin-1 word whose plural is formed with "s": 1 and "minute" give "1
    // minute", 0 and "second" give "0 seconds".
    return QStringLiteral("%1 %2%3")
        .arg(count)
        .arg(QLatin1String(unit))
        .arg(count == 1 ? QString() : QStringLiteral("s"));
}

// How long the first request took, as a person says it: "42 seconds", "22 minutes 32 seconds",
// "1 hour 5 minutes".
QString elapsedInWords(std::int64_t seconds)
{
    // A completion time before the start, as after a clock change, counts as zero: -5 reads "0
    // seconds".
    seconds = std::max<std::int64_t>(0, seconds);
    if (seconds < 60) {
        return counted(seconds, "second");
    }
    // Under an hour the rest is shown in seconds and left out when it is zero: 1352 is 22 * 60 +
    // 32, so "22 minutes 32 seconds", while 120 is just "2 minutes".
    if (seconds < 3600) {
        const std::int64_t rest = seconds % 60;
        return counted(seconds / 60, "minute") +
               (rest ? QLatin1Char(' ') + counted(rest, "second") : QString());
    }
    // Whole minutes past the last full hour; left-over seconds are dropped. 3900 / 60 is 65 and 65
    // % 60 is 5, giving "1 hour 5 minutes"; 3659 gives 60 % 60 = 0 and reads "1 hour".
    const std::int64_t minutes = seconds / 60 % 60;
    return counted(seconds / 3600, "hour") +
           (minutes ? QLatin1Char(' ') + counted(minutes, "minute") : QString());
}

// Indexed by the stored step number, 0 to 3. The loops in the constructor and in render() run to a
// literal 4, so a change in length has to be made there as well.
const char* const onboardingStepTitles[] = {"App", "Source", "Permissions", "Try it"};

// Reads the record text as UTF-8, the encoding toStdString() writes when the pages store a text or
// a choice, so a name with accents survives the round trip.
QString onboardingText(const std::string& text)
{
    return QString::fromStdString(text);
}

// Wraps by default, since the pages scroll up and down but not sideways; callers that want one
// line switch it off afterwards. The primary color is not set explicitly, which leaves such a
// label with the color its palette gives it.
QLabel* onboardingLabel(const QString& text, ui::TextStyle style = ui::TextStyle::body,
                        ui::SemanticColor color = ui::SemanticColor::primary)
{
    auto* label = ui::plainLabel(text);
    label->setWordWrap(true);
    ui::setTextStyle(label, style);
    if (color != ui::SemanticColor::primary) {
        ui::setTextColor(label, color);
    }
    return label;
}

// Changes the label it is given and returns the same pointer, so calls can be nested around
// onboardingLabel().
QLabel* onboardingSelectable(QLabel* label)
{
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

// Starts from the label's own font so that the caption style's other settings stay. The style hint
// lets Qt pick a fixed-pitch font where no family is called "monospace".
QLabel* onboardingMonospaced(const QString& text)
{
    auto* label = onboardingSelectable(onboardingLabel(text, ui::TextStyle::caption));
    QFont font = label->font();
    font.setFamily(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    label->setFont(font);
    return label;
}

// Serves both the captions on the source page and their part of pageSignature(), so the two list
// the same ids in the same order. An empty list gives an empty text.
QString joinedIDs(const std::vector<std::string>& ids)
{
    QStringList parts;
    for (const auto& id : ids) {
        parts.append(onboardingText(id));
    }
    return parts.join(QStringLiteral(", "));
}

// Nothing means there is no model or no state yet, which differs from an empty list, a state
// without events. stateInstalled() compares these values, so the arrival of a first, empty state
// counts as a change too.
std::optional<std::vector<std::string>> auditIDsOf(const AppModel* model)
{
    if (!model || !model->state()) {
        return std::nullopt;
    }
    std::vector<std::string> ids;
    ids.reserve(model->state()->audit.size());
    for (const auto& event : model->state()->audit) {
        ids.push_back(event.id());
    }
    return ids;
}

// The pointers are taken by value because a coroutine's parameters live in its frame, while the
// button handler that starts it returns at once. The dialog may be closed during the refresh, so
// the setup pointer is tested after the wait and not before. The history is checked after the
// refresh so that it can see events the refresh brought in.
QCoro::Task<void> refreshThenCheckHistory(QPointer<AppModel> model, QPointer<OnboardingModel> setup)
{
    if (model) {
        co_await model->refresh();
    }
    if (setup) {
        co_await setup->checkHistory();
    }
}

} // namespace

// Builds the widgets once, then connects the model, then draws. The model comes first because
// render() and the page builders read it, and the first render() comes last but for focus and the
// history check because it touches nearly every widget made here.
OnboardingView::OnboardingView(const ui::PageContext& context, std::function<void()> openConnectors,
                               QWidget* parent)
    : QDialog(parent), m_context(context), m_openConnectors(std::move(openConnectors))
{
    setWindowTitle(QStringLiteral("Your first request"));
    // Fixed, as far as the screen holds it: its steps scroll, its buttons stay in reach.
    setFixedSize(680, 570);
    ui::fitToScreen(this, QSize(680, 570));
    // Without platform services the model gets a null pointer for the user defaults.
    m_setup = new OnboardingModel(OnboardingModel::Options{
        context.model, context.platform ? &context.platform->userDefaults() : nullptr,
        context.bundleDirectory, context.now, context.bridgeDataHome});

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Holds everything the dialog shows, header and buttons included, so render() can block all
    // input during a step by disabling this one widget.
    m_content = new QWidget;
    outer->addWidget(m_content);
    auto* column = new QVBoxLayout(m_content);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(12);
    m_column = column;
    // The title row, step row and divider share one widget so that placeHeader() can move them as
    // a unit.
    m_header = new QWidget;
    m_header->setObjectName(QStringLiteral("onboarding.header"));
    auto* headerColumn = new QVBoxLayout(m_header);
    headerColumn->setContentsMargins(0, 0, 0, 0);
    headerColumn->setSpacing(12);
    column->addWidget(m_header);

    auto* header = new QHBoxLayout;
    auto* title = onboardingLabel(QStringLiteral("Your first request"), ui::TextStyle::title);
    ui::setTextStyle(title, ui::TextStyle::title, true);
    header->addWidget(title);
    header->addStretch(1);
    auto* later = new QPushButton(QStringLiteral("Continue later"));
    later->setObjectName(QStringLiteral("onboarding.continueLater"));
    // Push buttons in a QDialog are auto-default unless told otherwise, and one with the focus
    // would then take over Enter. It is switched off for the buttons other than the primary one,
    // so Enter in the app name field means Continue.
    later->setAutoDefault(false);
    header->addWidget(later);
    headerColumn->addLayout(header);

    auto* steps = new QHBoxLayout;
    steps->setSpacing(20);
    for (int index = 0; index < 4; ++index) {
        auto* step = new QHBoxLayout;
        step->setSpacing(4);
        // Each symbol starts as "1.circle" as a placeholder; the first render() gives it its own
        // number, or a check mark, and its color.
        auto* symbol = ui::symbolLabel(u"1.circle", 16, ui::SemanticColor::secondary);
        auto* text = ui::plainLabel(QString::fromLatin1(onboardingStepTitles[index]));
        text->setObjectName(QStringLiteral("onboarding.step.%1").arg(index));
        symbol->setObjectName(QStringLiteral("onboarding.stepSymbol.%1").arg(index));
        step->addWidget(symbol);
        step->addWidget(text);
        steps->addLayout(step);
        // Both vectors are filled in step order, because render() finds a step's symbol and title
        // by its index.
        m_stepSymbols.push_back(symbol);
        m_stepTitles.push_back(text);
    }
    steps->addStretch(1);
    headerColumn->addLayout(steps);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    headerColumn->addWidget(divider);

    auto* scroll = new QScrollArea;
    // Makes the page follow the width of the area, so that long labels wrap; the horizontal scroll
    // bar is switched off below.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The steps' own controls take the keys, and the area scrolls to each as it gets them: a
    // focus of the area itself is a Tab stop that shows nowhere.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* scrolled = new QWidget;
    auto* scrolledColumn = new QVBoxLayout(scrolled);
    m_scrolledColumn = scrolledColumn;
    scrolledColumn->setContentsMargins(0, 4, 0, 4);
    scrolledColumn->setSpacing(16);
    // A layout of its own keeps the page's place: rebuildPage() appends to it, and the new page
    // still comes above the error label and, in a short window, below the header.
    m_pageHolder = new QVBoxLayout;
    m_pageHolder->setContentsMargins(0, 0, 0, 0);
    scrolledColumn->addLayout(m_pageHolder);
    // Kept outside the page so that a message outlives a page rebuild. It is selectable so that
    // the owner can copy the text.
    m_error = onboardingSelectable(
        onboardingLabel(QString(), ui::TextStyle::body, ui::SemanticColor::red));
    m_error->setObjectName(QStringLiteral("onboarding.error"));
    scrolledColumn->addWidget(m_error);
    scrolledColumn->addStretch(1);
    scroll->setWidget(scrolled);
    column->addWidget(scroll, 1);

    auto* bottom = new QHBoxLayout;
    m_back = new QPushButton(QStringLiteral("Back"));
    m_back->setObjectName(QStringLiteral("onboarding.back"));
    m_back->setAutoDefault(false);
    connect(m_back, &QPushButton::clicked, this, [this] { goBack(); });
    bottom->addWidget(m_back);
    bottom->addStretch(1);
    m_busy = new QProgressBar;
    // An empty range makes Qt show a moving bar without a percentage.
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->setFixedWidth(60);
    m_busy->setMaximumHeight(8);
    bottom->addWidget(m_busy);
    m_primary = new QPushButton;
    m_primary->setObjectName(QStringLiteral("onboarding.primary"));
    m_primary->setDefault(true);
    connect(m_primary, &QPushButton::clicked, this, [this] { pressPrimary(); });
    bottom->addWidget(m_primary);
    column->addLayout(bottom);

    // All five signals lead to the same full redraw, so their order does not matter. A redraw that
    // leaves the signature unchanged keeps the page and its widgets.
    connect(m_setup, &OnboardingModel::progressChanged, this, [this] { render(); });
    connect(m_setup, &OnboardingModel::tokenChanged, this, [this] { render(); });
    connect(m_setup, &OnboardingModel::busyChanged, this, [this] { render(); });
    connect(m_setup, &OnboardingModel::errorChanged, this, [this] { render(); });
    connect(m_setup, &OnboardingModel::eventChanged, this, [this] { render(); });
    if (m_context.model) {
        // The app model is not owned here; naming this view as the receiver ends the connection
        // when the view is destroyed.
        connect(m_context.model, &AppModel::stateChanged, this, [this] { stateInstalled(); });
    }
    // The credential the wizard created is shown only here and only once: every way of closing
    // asks while the wizard holds it, and none works while a step is being prepared. (Where the
    // wizard goes, its progress is stored: done() does it.)
    auto* guard = ui::CloseGuard::install(
        this, {.kind = ui::CloseGuard::Kind::secretShownOnce,
               .holdsSecret = [this] { return m_setup && m_setup->token().has_value(); },
               .isBusy = [this] { return m_setup && m_setup->busy(); },
               .informativeText = QStringLiteral(
                   "Quorvel cannot show the credential again after this window closes."),
               .secretName = QStringLiteral("credential")});
    // Closes through the guard rather than by reject(), so this button asks the same question as
    // the other ways out while a credential is held.
    connect(later, &QPushButton::clicked, guard, &ui::CloseGuard::requestClose);
    // Taken before the history check started below, so the events already present are covered by
    // that check and do not count as new on the next state change.
    m_lastAuditIDs = auditIDsOf(m_context.model);
    placeHeader();
    render();
    // The first keys the owner types name the app, where the wizard starts.
    if (m_appName) {
        m_appName->setFocus(Qt::OtherFocusReason);
    }
    // A first request made while the wizard was closed is found as soon as it opens again.
    ui::startTask(m_setup->checkHistory());
}

void OnboardingView::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    placeHeader();
}

// Keeps the header above the scroll area in a tall window and makes it the first item inside the
// area in a short one. It is called on each resize and does nothing unless the limit was crossed:
// at 480 the header stays fixed, at 479 it scrolls.
void OnboardingView::placeHeader()
{
    // Below this height a fixed header leaves the steps too few lines to read a step by.
    constexpr int shortHeight = 480;
    const bool scrolls = height() < shortHeight;
    if (!m_header || (scrolls == m_headerScrolls && m_header->parentWidget())) {
        return;
    }
    m_headerScrolls = scrolls;
    // Noted before the move, because changing the header's parent can take the focus from a button
    // inside it.
    QWidget* focused = focusWidget();
    if (scrolls) {
        m_column->removeWidget(m_header);
        m_scrolledColumn->insertWidget(0, m_header);
    } else {
        m_scrolledColumn->removeWidget(m_header);
        m_column->insertWidget(0, m_header);
    }
    // Qt hides a widget when its parent changes, so the header is shown again before the focus is
    // given back.
    m_header->show();
    // Moving the header between layouts keeps its widgets; the keys stay where they were.
    if (focused && !focused->hasFocus()) {
        focused->setFocus(Qt::OtherFocusReason);
    }
}

// Stores the progress once more for a dialog destroyed without passing through done(). release()
// comes last, since the view makes no further use of the model after it.
OnboardingView::~OnboardingView()
{
    if (m_setup) {
        m_setup->persist();
        m_setup->release();
    }
}

// May be null, as the tests throughout this class allow for; callers have to check.
OnboardingModel* OnboardingView::setup() const
{
    return m_setup.data();
}

// QDialog sends both accept() and reject() through here, so Done and a dismissal store the
// progress alike. It is stored before the base class closes the dialog, which may lead to the
// view's destruction.
void OnboardingView::done(int result)
{
    if (m_setup) {
        m_setup->persist();
    }
    QDialog::done(result);
}

// Looks for this profile's first request when the list of audit ids has changed. Other state
// changes skip the search but still redraw, since names, sources and the connector's selected
// resources come from the state too.
void OnboardingView::stateInstalled()
{
    auto ids = auditIDsOf(m_context.model);
    if (ids != m_lastAuditIDs) {
        // Recorded whether or not an event matches, so the same list is not searched again on the
        // next state change.
        m_lastAuditIDs = std::move(ids);
        if (m_setup && m_context.model && m_context.model->state()) {
            const auto& profileID = m_setup->progress().profileID;
            for (const auto& event : m_context.model->state()->audit) {
                // Only an allowed request made over MCP with the wizard's own profile is a reason
                // to check; a denied one or one from another profile starts nothing. One match is
                // enough, because checkHistory() is called for the setup and not for a single
                // event.
                if (event.accessProfileId == profileID && event.interface == "mcp" &&
                    event.allowedOrDenied == "allowed") {
                    ui::startTask(m_setup->checkHistory());
                    break;
                }
            }
        }
    }
    render();
}

// Describes what the current page shows as one text; render() rebuilds the page when it changes. A
// page that starts to show another value needs that value here, or it will go stale. Values that
// change while the owner types or picks are left out on purpose where the widget already shows
// them, since a rebuild would replace that widget.
QString OnboardingView::pageSignature() const
{
    if (!m_setup) {
        return {};
    }
    const auto& progress = m_setup->progress();
    const qint64 step = progress.step;
    // Steps above 2 share the last page, as in rebuildPage(). On step 0 this number is the whole
    // signature, so typing an app name does not replace the field being typed in.
    QStringList parts{QString::number(step <= 2 ? step : 3)};
    if (step == 1) {
        // The picker is rebuilt in place; only the captions change the page.
        if (auto connector = m_setup->connector()) {
            const auto& constraints = connector->constraints;
            // The marker separates a connector without such limits from no connector at all. The 1
            // or 0 that follows separates an empty selection, which gets a caption without ids,
            // from an absent one, which gets no caption.
            parts << QStringLiteral("calendars")
                  << QString::number(constraints.appleCalendars ? 1 : 0);
            if (constraints.appleCalendars) {
                std::vector<std::string> ids;
                for (const auto& grant : *constraints.appleCalendars) {
                    ids.push_back(grant.calendarId);
                }
                parts << joinedIDs(ids);
            }
            parts << QString::number(constraints.appleReminderLists ? 1 : 0);
            if (constraints.appleReminderLists) {
                std::vector<std::string> ids;
                for (const auto& grant : *constraints.appleReminderLists) {
                    ids.push_back(grant.listId);
                }
                parts << joinedIDs(ids);
            }
        }
    } else if (step == 2) {
        parts << onboardingText(progress.app) << m_setup->sourceName()
              << (progress.review && progress.review->path ? onboardingText(*progress.review->path)
                                                           : QStringLiteral("-"));
    } else if (step >= 3) {
        parts << onboardingText(progress.app) << m_setup->sourceName()
              << onboardingText(progress.completedEventID.value_or(""))
              << QString::number(progress.completedAt ? *progress.completedAt : -1, 'g', 17)
              << m_setup->configJSON().value_or(QStringLiteral("\x01"))
              << QString::number(m_setup->existingCredential() ? 1 : 0);
    }
    // Joined with a control character so that neighboring values cannot run together: "ab" and "c"
    // differ from "a" and "bc".
    return parts.join(QChar(0x1f));
}

// Brings the whole dialog in line with the model and may be called at any time. It has to stay
// free of writes to the model, whose change signals lead back here.
void OnboardingView::render()
{
    if (!m_setup) {
        return;
    }
    const auto& progress = m_setup->progress();
    const qint64 step = progress.step;
    const QString signature = pageSignature();
    // A new source page fills its picker while it is built. An unchanged one is refilled here,
    // because sources can be added or renamed in the state without a change of signature.
    if (signature != m_pageSignature) {
        rebuildPage(signature);
    } else if (step == 1) {
        fillSourcePicker();
    }

    const QColor accent = palette().color(QPalette::Highlight);
    const QColor secondary = ui::semanticColor(ui::SemanticColor::secondary, palette());
    // Once the first request is in, the last step is done as well, and none is current.
    const qint64 current = progress.completedEventID ? 4 : step;
    // With step 1 current, step 0 gets a check mark, step 1 the number 2 in the accent color, and
    // steps 2 and 3 their numbers in the secondary color. With current at 4 all four are checked
    // and secondary.
    for (int index = 0; index < 4; ++index) {
        const bool done = index < current;
        const QColor color = index == current ? accent : secondary;
        ui::setSymbol(m_stepSymbols[index],
                      done ? QStringLiteral("checkmark.circle.fill")
                           : QStringLiteral("%1.circle").arg(index + 1),
                      16, color);
        m_stepSymbols[index]->setProperty("symbol",
                                          done ? QStringLiteral("checkmark.circle.fill")
                                               : QStringLiteral("%1.circle").arg(index + 1));
        // Changes a copy of the label's palette in one role, so its other colors stay as they are.
        QPalette labelPalette = m_stepTitles[index]->palette();
        labelPalette.setColor(QPalette::WindowText, color);
        m_stepTitles[index]->setPalette(labelPalette);
        m_stepTitles[index]->setProperty("current", index == current);
    }

    m_error->setText(m_setup->error().value_or(QString()));
    m_error->setVisible(m_setup->error().has_value());

    // Once the model reports the setup as prepared there is no way back to the earlier steps; a
    // different choice then takes "Start a new setup".
    m_back->setVisible(step >= 1 && !m_setup->prepared());
    m_busy->setVisible(m_setup->busy());
    if (step <= 1) {
        m_primary->setText(QStringLiteral("Continue"));
        m_primary->setVisible(true);
        // A name of spaces alone trims to nothing and keeps Continue disabled. The rule covers the
        // source step as well, and pressPrimary() applies it again before it moves on.
        m_primary->setEnabled(!onboardingText(progress.app).trimmed().isEmpty());
    } else if (step == 2) {
        m_primary->setText(QStringLiteral("Create read-only profile"));
        m_primary->setVisible(true);
        m_primary->setEnabled(true);
    } else {
        m_primary->setText(QStringLiteral("Done"));
        // Hidden until a request has been recorded: issuing a credential does not finish the
        // setup, and leaving earlier goes through "Continue later".
        m_primary->setVisible(progress.completedEventID.has_value());
        m_primary->setEnabled(true);
    }
    // Disabling the parent disables the children with it, so no button or field can change the
    // progress while a step runs. It comes after the buttons' own states, which Qt keeps and
    // applies again once the parent is enabled.
    m_content->setEnabled(!m_setup->busy());
}

// Replaces the page with one built from the current progress. The header, error label and bottom
// buttons are not part of the page and stay.
void OnboardingView::rebuildPage(const QString& signature)
{
    m_pageSignature = signature;
    if (m_page) {
        m_page->hide();
        // The call may come from inside a signal of a widget on the old page, such as its picker
        // or a button, so the deletion waits for the event loop. Hiding it first keeps both pages
        // from showing together.
        m_page->deleteLater();
    }
    // These point into the old page. The builders set them again for the pages that have them; on
    // other pages null tells fillSourcePicker() and the constructor that there is nothing to use.
    m_appName = nullptr;
    m_sourcePicker = nullptr;
    const qint64 step = m_setup->progress().step;
    if (step == 0) {
        m_page = makeAppPage();
    } else if (step == 1) {
        m_page = makeSourcePage();
    } else if (step == 2) {
        m_page = makePermissionsPage();
    } else {
        m_page = makeTryItPage();
    }
    m_pageHolder->addWidget(m_page);
}

QWidget* OnboardingView::makeAppPage()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("onboarding.page.app"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(onboardingLabel(QStringLiteral("Which local app will use Quorvel?"),
                                      ui::TextStyle::title2));
    m_appName = new QLineEdit(onboardingText(m_setup->progress().app));
    m_appName->setObjectName(QStringLiteral("onboarding.appName"));
    m_appName->setPlaceholderText(QStringLiteral("App name"));
    m_appName->setAccessibleName(QStringLiteral("App name"));
    // textEdited reports the owner's typing but not text set by code, so filling the field above
    // stores nothing.
    connect(m_appName, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (!m_setup) {
            return;
        }
        // Stored as typed; only the Continue rule trims.
        auto progress = m_setup->progress();
        progress.app = text.toStdString();
        m_setup->setProgress(std::move(progress));
    });
    column->addWidget(m_appName);
    column->addWidget(onboardingLabel(
        QStringLiteral("Use a local agent that supports MCP stdio. Remote ChatGPT setup will have "
                       "its own flow."),
        ui::TextStyle::body, ui::SemanticColor::secondary));
    return page;
}

// Lists the sample first, then connectors, then roots, and selects the stored choice by its value.
// With connectors a and b and a root r the values are "sample", "connector:a", "connector:b" and
// "root:r", so the choice "root:r" selects index 3.
void OnboardingView::fillSourcePicker()
{
    if (!m_sourcePicker || !m_setup) {
        return;
    }
    QStringList texts{QStringLiteral("Sample folder — no personal data")};
    QStringList values{QStringLiteral("sample")};
    if (m_context.model && m_context.model->state()) {
        for (const auto& connector : m_context.model->state()->connectors) {
            texts.append(onboardingText(connector.name));
            values.append(QStringLiteral("connector:") + onboardingText(connector.id));
        }
        for (const auto& root : m_context.model->state()->roots) {
            texts.append(onboardingText(root.name));
            values.append(QStringLiteral("root:") + onboardingText(root.id));
        }
    }
    // Rebuilding never writes back: a stored choice missing from the list stays the choice and
    // the picker shows none.
    const QSignalBlocker blocker(m_sourcePicker);
    // The items are replaced only when a name, a value or the count differs, so a redraw for
    // another reason leaves the list alone. Names are compared too, because a source can be
    // renamed under the same id.
    bool same = m_sourcePicker->count() == texts.size();
    for (int index = 0; same && index < texts.size(); ++index) {
        same = m_sourcePicker->itemText(index) == texts[index] &&
               m_sourcePicker->itemData(index).toString() == values[index];
    }
    if (!same) {
        m_sourcePicker->clear();
        for (int index = 0; index < texts.size(); ++index) {
            m_sourcePicker->addItem(texts[index], values[index]);
        }
    }
    // indexOf() gives -1 for a value that is not listed, and a combo box takes -1 as no selection.
    m_sourcePicker->setCurrentIndex(values.indexOf(onboardingText(m_setup->progress().choice)));
}

QWidget* OnboardingView::makeSourcePage()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("onboarding.page.source"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(onboardingLabel(QStringLiteral("Choose one source"), ui::TextStyle::title2));
    auto* row = new QHBoxLayout;
    row->addWidget(ui::plainLabel(QStringLiteral("Source")));
    m_sourcePicker = new QComboBox;
    m_sourcePicker->setObjectName(QStringLiteral("onboarding.source"));
    m_sourcePicker->setAccessibleName(QStringLiteral("Source"));
    m_sourcePicker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // activated is sent for a pick by the owner, not for an index set by code. The value is read
    // from the picker before setProgress(), since the redraw that follows may replace the page and
    // clear m_sourcePicker.
    connect(m_sourcePicker, &QComboBox::activated, this, [this](int index) {
        if (!m_setup || index < 0) {
            return;
        }
        auto progress = m_setup->progress();
        progress.choice = m_sourcePicker->itemData(index).toString().toStdString();
        m_setup->setProgress(std::move(progress));
    });
    row->addWidget(m_sourcePicker);
    row->addStretch(1);
    column->addLayout(row);
    fillSourcePicker();
    column->addWidget(onboardingLabel(
        QStringLiteral("The sample contains a welcome note. Existing connections use their "
                       "currently selected resources."),
        ui::TextStyle::body, ui::SemanticColor::secondary));
    auto* another = new QPushButton(QStringLiteral("Set up another connection…"));
    another->setObjectName(QStringLiteral("onboarding.anotherConnection"));
    another->setAutoDefault(false);
    connect(another, &QPushButton::clicked, this, [this] { setUpAnotherConnection(); });
    auto* anotherRow = new QHBoxLayout;
    anotherRow->addWidget(another);
    anotherRow->addStretch(1);
    column->addLayout(anotherRow);
    // The connector belongs to the stored choice, so picking another source can change these
    // captions; they are part of the signature for that reason. No caption is shown for a kind of
    // resource the connector does not limit.
    if (auto connector = m_setup->connector()) {
        const auto& constraints = connector->constraints;
        if (constraints.appleCalendars) {
            std::vector<std::string> ids;
            for (const auto& grant : *constraints.appleCalendars) {
                ids.push_back(grant.calendarId);
            }
            column->addWidget(onboardingLabel(
                QStringLiteral("Selected calendars: ") + joinedIDs(ids), ui::TextStyle::caption));
        }
        if (constraints.appleReminderLists) {
            std::vector<std::string> ids;
            for (const auto& grant : *constraints.appleReminderLists) {
                ids.push_back(grant.listId);
            }
            column->addWidget(onboardingLabel(QStringLiteral("Selected lists: ") + joinedIDs(ids),
                                              ui::TextStyle::caption));
        }
    }
    return page;
}

QWidget* OnboardingView::makePermissionsPage()
{
    const auto& progress = m_setup->progress();
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("onboarding.page.permissions"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(
        onboardingLabel(QStringLiteral("A small permission set"), ui::TextStyle::title2));
    column->addWidget(onboardingLabel(onboardingText(progress.app) +
                                      QStringLiteral(" gets its own profile and a revocable "
                                                     "credential.")));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(8);
    // The next free grid row, shared by addRow() and the path row. Without a path the rows run
    // from Source at 0 to Connection at 4; with one the path takes row 1 and Connection ends at 5.
    int line = 0;
    const auto addRow = [&](const QString& label, const QString& value) {
        auto* name = onboardingLabel(label, ui::TextStyle::body, ui::SemanticColor::secondary);
        name->setWordWrap(false);
        grid->addWidget(name, line, 0);
        grid->addWidget(onboardingLabel(value), line, 1);
        ++line;
    };
    addRow(QStringLiteral("Source"), m_setup->sourceName());
    if (progress.review && progress.review->path) {
        // The path goes under the source name in the value column, without a label of its own, so
        // the row is advanced by hand.
        grid->addWidget(onboardingSelectable(onboardingLabel(onboardingText(*progress.review->path),
                                                             ui::TextStyle::caption)),
                        line, 1);
        ++line;
    }
    addRow(QStringLiteral("Access"), QStringLiteral("Read only"));
    addRow(QStringLiteral("Create, edit and delete"), QStringLiteral("Off"));
    addRow(QStringLiteral("Configuration Mode"), QStringLiteral("Off"));
    addRow(QStringLiteral("Connection"), QStringLiteral("Local MCP stdio"));
    grid->setColumnStretch(1, 1);
    column->addLayout(grid);
    column->addWidget(
        onboardingLabel(QStringLiteral("You can change permissions later under Agents & apps."),
                        ui::TextStyle::body, ui::SemanticColor::secondary));
    return page;
}

// Has three forms, tested in this order: the recorded first request, the configuration with the
// new credential, or the offer to create a credential. The order lets a recorded request win even
// while a configuration is still held, so the credential is no longer on display.
QWidget* OnboardingView::makeTryItPage()
{
    const auto& progress = m_setup->progress();
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("onboarding.page.tryIt"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    // Takes the handler by its own type so that each lambda goes straight to connect(). The
    // stretch keeps a button at its natural width on the left.
    const auto addButton = [&](const QString& title, const QString& name, auto handler) {
        auto* button = new QPushButton(title);
        button->setObjectName(name);
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, handler);
        auto* row = new QHBoxLayout;
        row->addWidget(button);
        row->addStretch(1);
        column->addLayout(row);
        return button;
    };

    if (progress.completedEventID) {
        auto* heading = new QHBoxLayout;
        heading->setSpacing(6);
        heading->addWidget(ui::symbolLabel(u"checkmark.circle.fill", 20, ui::SemanticColor::green));
        auto* received = onboardingLabel(QStringLiteral("First request received"),
                                         ui::TextStyle::title2, ui::SemanticColor::green);
        received->setWordWrap(false);
        heading->addWidget(received);
        heading->addStretch(1);
        column->addLayout(heading);
        column->addWidget(onboardingLabel(QStringLiteral("Allowed · ") + m_setup->sourceName() +
                                          QStringLiteral(" · ") + onboardingText(progress.app)));
        column->addWidget(onboardingMonospaced(QStringLiteral("Audit event: ") +
                                               onboardingText(*progress.completedEventID)));
        if (progress.completedAt) {
            // Both times are seconds with fractions, and the difference is cut to whole seconds:
            // 1000.2 to 2352.9 is 1352.7, then 1352, shown as "22 minutes 32 seconds".
            const double seconds = std::trunc(*progress.completedAt - progress.startedAt);
            column->addWidget(
                onboardingLabel(QStringLiteral("From starting setup: ") +
                                    elapsedInWords(static_cast<std::int64_t>(seconds)) +
                                    QStringLiteral(". Stored only on this computer."),
                                ui::TextStyle::caption, ui::SemanticColor::secondary));
        }
    } else {
        column->addWidget(onboardingLabel(QStringLiteral("Connect your app and make a request"),
                                          ui::TextStyle::title2));
        if (auto configuration = m_setup->configJSON()) {
            column->addWidget(onboardingLabel(
                QStringLiteral("Add this MCP configuration to your local app. It contains the new "
                               "credential; keep it private.")));
            auto* text = onboardingMonospaced(*configuration);
            text->setObjectName(QStringLiteral("onboarding.configuration"));
            text->setWordWrap(false);
            column->addWidget(text);
            // The handler keeps its own copy, because the optional it comes from ends with this
            // block while the button lives on.
            const QString copied = *configuration;
            addButton(QStringLiteral("Copy MCP configuration"),
                      QStringLiteral("onboarding.copyConfiguration"), [this, copied] {
                          // The text holds the token: marked so clipboard managers keep no copy.
                          if (m_context.model) {
                              m_context.model->copyToClipboard(
                                  copied, platform::PlatformServices::ClipboardContent::secret);
                          }
                      });
        } else {
            column->addWidget(onboardingLabel(
                QStringLiteral("Create a credential, then add the MCP configuration to your app. "
                               "Quorvel cannot show a credential again after this window "
                               "closes.")));
            // Decides the title alone. The click asks the model again, so the replace flag follows
            // the credential as it stands then; the signature holds the same answer, so a redraw
            // renews the title.
            const bool live = m_setup->existingCredential().has_value();
            addButton(live ? QStringLiteral("Revoke and replace setup credential")
                           : QStringLiteral("Create app credential"),
                      QStringLiteral("onboarding.credential"), [this] {
                          if (m_setup) {
                              ui::startTask(m_setup->issueCredential(
                                  m_setup->existingCredential().has_value()));
                          }
                      });
        }
        column->addWidget(onboardingLabel(
            QStringLiteral("Ask your app: Make one read-only request through Quorvel using ") +
            m_setup->sourceName() + QStringLiteral(".")));
        addButton(QStringLiteral("Check for request"), QStringLiteral("onboarding.checkRequest"),
                  [this] {
                      // The task gets guarded pointers instead of this view, so closing the dialog
                      // during the refresh leaves it nothing dangling to use.
                      ui::startTask(
                          refreshThenCheckHistory(QPointer<AppModel>(m_context.model), m_setup));
                  });
        column->addWidget(onboardingLabel(
            QStringLiteral("Waiting for a successful request from this profile. Creating a token "
                           "does not finish setup."),
            ui::TextStyle::caption, ui::SemanticColor::secondary));
    }
    // Offered in all forms of the page, so the owner can begin again before or after a first
    // request.
    addButton(QStringLiteral("Start a new setup"), QStringLiteral("onboarding.startNew"), [this] {
        if (m_setup) {
            m_setup->startNewSetup();
        }
    });
    column->addWidget(
        onboardingLabel(QStringLiteral("Existing profiles and credentials stay in Agents & apps."),
                        ui::TextStyle::caption, ui::SemanticColor::secondary));
    return page;
}

// Has no lower limit of its own: render() shows the button from step 1 on, which keeps the step
// from going below 0.
void OnboardingView::goBack()
{
    if (!m_setup) {
        return;
    }
    auto progress = m_setup->progress();
    progress.step -= 1;
    m_setup->setProgress(std::move(progress));
    m_setup->persist();
}

// Acts on the step the model holds at the moment of the click, not on the button's text. Steps 0
// and 1 move on here, step 2 hands over to prepare(), and the last step closes the dialog once a
// request is recorded.
void OnboardingView::pressPrimary()
{
    if (!m_setup) {
        return;
    }
    auto progress = m_setup->progress();
    if (progress.step <= 1) {
        if (QString::fromStdString(progress.app).trimmed().isEmpty()) {
            return;
        }
        if (progress.step == 1 && m_context.model) {
            // Takes down the source as it stands when the owner leaves the source page, so the
            // permissions page has the path to show. A choice that matches nothing in the state
            // empties an earlier review instead of keeping it.
            progress.review =
                SetupSourceSelection::capture(onboardingText(progress.choice), *m_context.model);
        }
        progress.step += 1;
        m_setup->setProgress(std::move(progress));
        // Comes after setProgress() so that the stored record has the new step, and the wizard
        // resumes there.
        m_setup->persist();
    } else if (progress.step == 2) {
        // The step is not advanced here: preparing runs as a task, and the model reports its
        // outcome through the signals connected in the constructor.
        ui::startTask(m_setup->prepare());
    } else if (progress.completedEventID) {
        accept();
    }
}

void OnboardingView::setUpAnotherConnection()
{
    if (m_setup) {
        m_setup->persist();
    }
    // Copied to the stack because closing the dialog may lead to the view's destruction; after
    // reject() no member is touched. The dialog closes first so that the connectors open without
    // it in front.
    auto openConnectors = m_openConnectors;
    reject();
    if (openConnectors) {
        openConnectors();
    }
}

} // namespace quorvel::app::onboarding
