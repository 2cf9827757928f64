/*
 * Edits one rate limit through three plain values that the controls mirror. Each control's handler
 * stores its new value and then redraws the whole form from the stored ones. Loading copies the
 * selected profile's limit into the same values, and applying sends them to the model as one
 * record. A state change reaches only the choice of cards, while a change of selection loads the
 * form first and then chooses the cards. The check for unsaved edits keeps no flag of its own but
 * compares the values with the profile the model gives at that moment.
 */
#include "app/access/RateLimitsView.h"

#include <optional>

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/access/AccessPageParts.h"
#include "app/model/AppModel.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/ContentCard.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/EmptyState.h"
#include "app/ui/Page.h"
#include "app/ui/PlainText.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/ValueStepper.h"

namespace quorvel::app::access {

namespace {

// The window moves in tens of seconds below a minute and in minutes from there.
std::int64_t windowStep(std::int64_t seconds)
{
    // The current value alone decides, whatever the direction of the next move: 59 gives 10, while
    // 60 and 90 both give 60.
    return seconds < 60 ? 10 : 60;
}

} // namespace

// The step of 10 given to the window stepper is only a starting value: showForm() replaces it
// before the constructor ends, and the default window of 60 seconds already asks for 60.
RateLimitsView::RateLimitsView(const ui::PageContext& context, QWidget* parent)
    : QWidget(parent), m_model(context.model),
      m_enabledSwitch(new ui::ToggleSwitch(QStringLiteral("Enable profile rate limit"))),
      m_unitsStepper(new ui::ValueStepper(QStringLiteral("Units"), 1, 1000000, 1)),
      m_windowStepper(new ui::ValueStepper(QStringLiteral("Window in seconds"), 1, 86400, 10)),
      m_apply(new QPushButton(QStringLiteral("Apply Rate Limit")))
{
    // The callback reads the form and the model when it is called, so no "changed" flag has to be
    // kept in step with edits, loads and applies.
    ui::CloseGuard::watchEditor(this, [this] { return hasEdits(); });
    m_enabledSwitch->setObjectName(QStringLiteral("enableRateLimit"));
    // The member must be set before showForm(), which writes all three members back into the
    // controls; in the other order the switch would be put back to its old position.
    m_enabledSwitch->setToggleHandler([this](bool on) {
        m_enabled = on;
        showForm();
    });
    m_unitsStepper->setObjectName(QStringLiteral("units"));
    m_unitsStepper->setTextFormatter(
        [](std::int64_t units) { return QStringLiteral("Units: ") + QString::number(units); });
    m_unitsStepper->setEditHandler([this](std::int64_t units) {
        m_units = units;
        showForm();
    });
    m_windowStepper->setObjectName(QStringLiteral("window"));
    m_windowStepper->setTextFormatter([](std::int64_t seconds) {
        return QStringLiteral("Window: ") + ui::humanizedDuration(seconds);
    });
    // A new window can cross the minute, so the redraw also renews the step: an edit from 50 to 60
    // changes it from 10 to 60.
    m_windowStepper->setEditHandler([this](std::int64_t seconds) {
        m_windowSeconds = seconds;
        showForm();
    });
    m_apply->setObjectName(QStringLiteral("applyRateLimit"));
    // Qt acts on a default button only inside a dialog; on an ordinary page the two shortcuts
    // below do that work.
    m_apply->setDefault(true);
    connect(m_apply, &QPushButton::clicked, this, [this] { apply(); });

    auto* formBody = new QWidget;
    auto* form = new QFormLayout(formBody);
    form->setContentsMargins(16, 14, 16, 14);
    auto* switchLabel = ui::plainLabel(QStringLiteral("Enable profile rate limit"));
    switchLabel->setBuddy(m_enabledSwitch);
    form->addRow(switchLabel, m_enabledSwitch);
    form->addRow(m_unitsStepper);
    form->addRow(m_windowStepper);
    auto* applyRow = new QHBoxLayout;
    applyRow->addStretch(1);
    applyRow->addWidget(m_apply);
    form->addRow(applyRow);
    m_formCard = new ui::ContentCard(formBody);
    m_formCard->setObjectName(QStringLiteral("rateLimitForm"));
    // Return applies, as the form's default action.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        // Return and the keypad's Enter are separate keys in Qt, so each gets its shortcut. The
        // context limits both to focus within the form card, so Return elsewhere on the page does
        // not apply.
        auto* shortcut = new QShortcut(QKeySequence(key), m_formCard);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { apply(); });
    }

    auto* helpBody = new QWidget;
    auto* help = new QVBoxLayout(helpBody);
    help->setContentsMargins(16, 14, 16, 14);
    help->setSpacing(8);
    help->addWidget(symbolHeading(QStringLiteral("How rate limits work"),
                                  QStringLiteral("gauge.with.dots.needle.50percent")));
    for (const QString& paragraph :
         {QStringLiteral("This is the total MCP budget for the selected agent profile. Reads "
                         "normally cost 1 unit and writes normally cost 5. A request runs only "
                         "when the profile budget and every applicable connector or folder "
                         "budget still have capacity."),
          QStringLiteral("For example, 100 units per minute allows roughly 100 lightweight reads "
                         "or 20 write operations during that minute. Desktop configuration "
                         "actions do not consume this budget.")}) {
        QLabel* text = ui::plainLabel(paragraph);
        text->setWordWrap(true);
        ui::setTextColor(text, ui::SemanticColor::secondary);
        help->addWidget(text);
    }
    m_helpCard = new ui::ContentCard(helpBody);
    m_helpCard->setObjectName(QStringLiteral("rateLimitHelp"));

    m_noProfileCard = new ui::ContentCard(
        new ui::EmptyState(QStringLiteral("Select an agent profile before setting a rate limit"),
                           QStringLiteral("gauge.with.dots.needle.50percent")));
    m_noProfileCard->setObjectName(QStringLiteral("noProfileCard"));

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 0, 24, 24);
    column->setSpacing(10);
    // All three cards stay in the column for good; refresh() only shows and hides them.
    column->addWidget(m_noProfileCard);
    column->addWidget(m_formCard);
    column->addWidget(m_helpCard);
    column->addStretch(1);

    auto* page = new ui::Page(
        context.model,
        ui::Page::Options{QStringLiteral("Rate Limits"),
                          QStringLiteral("Set the aggregate MCP runtime budget for an agent "
                                         "profile"),
                          true, nullptr, body, ui::Page::Body::verticalScroll});
    ui::hostPage(this, page);

    if (m_model) {
        // Installs only decide which cards show; the form is the page's until the selection
        // changes, so an edit is never overwritten by a refresh.
        connect(m_model, &AppModel::stateChanged, this, [this] { refresh(); });
        // The load comes first, so the form card appears with the new profile's values. It also
        // replaces edits that were not applied for the former profile.
        connect(m_model, &AppModel::selectedAccessProfileIDChanged, this, [this] {
            loadProfile();
            refresh();
        });
    }
    loadProfile();
    // loadProfile() returns before drawing when no profile is selected. This call then puts the
    // defaults into the controls: off, 100 units, 60 seconds.
    showForm();
    refresh();
}

void RateLimitsView::loadProfile()
{
    const std::optional<core_client::AccessProfile> profile =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    // Without a profile the former values stay in the members; refresh() hides the form card in
    // that case.
    if (!profile) {
        return;
    }
    m_enabled = profile->rateLimit.enabled;
    m_units = profile->rateLimit.units;
    m_windowSeconds = profile->rateLimit.windowSeconds;
    showForm();
}

void RateLimitsView::showForm()
{
    m_enabledSwitch->setOn(m_enabled);
    m_unitsStepper->setValue(m_units);
    // One step is set for the value now held, so it has to be worked out again at each redraw and
    // not just once at load.
    m_windowStepper->setStep(windowStep(m_windowSeconds));
    m_windowStepper->setValue(m_windowSeconds);
}

bool RateLimitsView::hasEdits() const
{
    // A number typed and not yet taken by its stepper counts, as the focus leaving would send it.
    if (m_unitsStepper->field()->isModified() || m_windowStepper->field()->isModified()) {
        return true;
    }
    const std::optional<core_client::AccessProfile> profile =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    // The comparison is with the profile as the model has it now, not as it was loaded. If 100
    // units were loaded and a later state says 200, the untouched form still holds 100 and counts
    // as edited. Without a profile the three values count for nothing, as there is no limit to
    // compare them with.
    return profile &&
           (m_enabled != profile->rateLimit.enabled || m_units != profile->rateLimit.units ||
            m_windowSeconds != profile->rateLimit.windowSeconds);
}

void RateLimitsView::refresh()
{
    // The empty card and the other two are exact opposites, so the page is never without content.
    const bool hasProfile = m_model && m_model->selectedAccessProfile().has_value();
    m_noProfileCard->setVisible(!hasProfile);
    m_formCard->setVisible(hasProfile);
    m_helpCard->setVisible(hasProfile);
}

void RateLimitsView::apply()
{
    // The profile is looked up at the press, so the limit goes to whichever profile is selected
    // then.
    const std::optional<core_client::AccessProfile> profile =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    if (!profile) {
        return;
    }
    // Nothing here follows the outcome: the form keeps its values, and hasEdits() stays true until
    // the selected profile carries the same three.
    ui::startTask(
        m_model->setProfileRateLimit(QString::fromStdString(profile->id),
                                     core_client::RateLimit{m_enabled, m_units, m_windowSeconds}));
}

} // namespace quorvel::app::access
