/*
 * Shows a dialog in which the user allows or declines another app's pairing request, and carries
 * the answer to the core. approve() and decline() start free coroutines that own copies of what
 * they need, so the work goes on if the dialog is deleted; they report back through callbacks that
 * test a guarded pointer. The dialog's state lies in m_busy, m_attempted, m_ended and m_error, and
 * render() turns these into widget states, so each change of them is followed by a render(). A
 * one-second timer runs the countdown and ends the request locally once it expires. The dialog
 * does not close itself: clearing the request in the model does that.
 */
#include "app/onboarding/AppPairingView.h"

#include <functional>
#include <utility>

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/model/ExternalLinks.h"
#include "app/model/RequestParameters.h"
#include "app/platform/PlatformServices.h"
#include "app/ui/DecisionGuard.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PlainText.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "core_client/records/CoreState.h"
#include "foundation/Iso8601.h"

namespace quorvel::app::onboarding {
namespace {

using core_client::CoreMethod;
using core_client::JSONValue;

QString pairingText(const std::string& text)
{
    return QString::fromStdString(text);
}

QLabel* pairingLabel(const QString& text, ui::TextStyle style = ui::TextStyle::body,
                     ui::SemanticColor color = ui::SemanticColor::primary)
{
    auto* label = ui::plainLabel(text);
    label->setWordWrap(true);
    ui::setTextStyle(label, style);
    // The primary colour is left to the label's default and not set explicitly.
    if (color != ui::SemanticColor::primary) {
        ui::setTextColor(label, color);
    }
    return label;
}

void makePairingSelectable(QLabel* label)
{
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

// Gives "setup-" followed by a random lower-case UUID of 36 characters, 42 characters in all.
QString freshSetupProfileID()
{
    return QStringLiteral("setup-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

// The sheet's approve, apart from the sheet: it runs its model steps to the end even when the
// sheet went meanwhile; `report` (the error, and whether the request is over) and `done` reach
// the sheet only while it lives.
QCoro::Task<void>
approvePairing(QPointer<AppModel> model, std::shared_ptr<platform::PlatformServices> platform,
               AppPairingRequest request, QString profileID, SetupSourceSelection source,
               std::function<void(std::optional<QString>, bool)> report, std::function<void()> done)
{
    // The model can be destroyed while the coroutine is suspended, so the pointer is tested again
    // after each wait before its next use. The other parameters are taken by value because the
    // sheet they came from may be gone by then.
    if (!model) {
        co_return;
    }
    // The new profile takes the app's own name as it was sent; escaping is applied only where the
    // name is displayed.
    JSONValue::Object setup{{"profileId", jsonText(profileID)},
                            {"name", JSONValue(request.clientName)},
                            {"source", source.params()}};
    JSONValue::Object params{{"requestId", JSONValue(request.id)},
                             {"setup", JSONValue(std::move(setup))}};
    auto result =
        co_await model->perform<AppPairingResult>(CoreMethod::pairingApprove, std::move(params));
    if (!model) {
        co_return;
    }
    std::optional<QString> error;
    bool ended = false;
    if (!result) {
        error = result.error().localizedDescription();
        // Lapsed, or answered already: asking again cannot help.
        const auto& coreError = result.error().coreError();
        // Only this code makes the failure final. With any other error `ended` stays false, and
        // the sheet offers a retry.
        if (coreError && coreError->code == "core_pairing_request_closed") {
            ended = true;
            *error += QStringLiteral(" Start again from the other app.");
        }
    } else {
        // Only a link another app can take: a web link or another app's own scheme, never a
        // file, script, network share or Quorvel itself; and only when the desktop's opener
        // says it opened it.
        const auto callback =
            safeCallbackUrl(pairingText(result->callbackUrl), model->urlSchemes());
        // The tests run from left to right, so the opener is asked only for an accepted link and
        // with a platform at hand. A rejected link or a missing platform counts as not opened and
        // leads to the withdrawal below.
        const bool opened = callback && platform && co_await platform->openCallbackUrl(*callback);
        if (!model) {
            co_return;
        }
        if (opened) {
            // The success path: the new profile is selected, the status text is set, and the
            // request is cleared last. `error` stays empty and `ended` false.
            model->setSelectedAccessProfileID(pairingText(result->profileId));
            model->showLastingStatus(QStringLiteral("Consent saved. Return to ") +
                                     ui::embedded(ui::fromOutsideUtf8(request.clientName)) +
                                     QStringLiteral(" to finish pairing."));
            model->clearPairingRequest(request.id);
        } else {
            // The other app never got its credential: the consent is taken back at once, so
            // neither the profile nor an active credential stays behind.
            JSONValue::Object withdraw{{"requestId", JSONValue(request.id)}};
            // Declining the request that was just approved is how the consent is withdrawn.
            auto withdrawn =
                co_await model->perform<JSONValue>(CoreMethod::pairingDecline, std::move(withdraw));
            if (!model) {
                co_return;
            }
            // Final whether or not the withdrawal worked: a retry would send a request that has
            // already been answered. Only the message differs, and when the withdrawal failed it
            // tells the user to revoke the credential by hand.
            ended = true;
            error = withdrawn ? SetupError::pairingCallback()
                              : QStringLiteral("The app callback could not open, and the "
                                               "connection could not be taken back: ") +
                                    withdrawn.error().localizedDescription() +
                                    QStringLiteral(" Revoke the app credential under Agents & "
                                                   "apps, then start again from the other app.");
        }
    }
    // Reported before the refresh so that the outcome is visible at once. `done` comes last, which
    // keeps the sheet busy until the model has loaded the new state.
    report(error, ended);
    if (!model) {
        co_return;
    }
    co_await model->refresh();
    done();
}

// The request is cleared locally even when the core does not confirm the decline, so a failing
// core cannot hold the sheet open. The failure goes to the model's error message, because the
// sheet is about to go.
QCoro::Task<void> declinePairing(QPointer<AppModel> model, AppPairingRequest request,
                                 std::function<void()> done)
{
    if (!model) {
        co_return;
    }
    JSONValue::Object params{{"requestId", JSONValue(request.id)}};
    auto result = co_await model->perform<JSONValue>(CoreMethod::pairingDecline, std::move(params));
    if (!model) {
        co_return;
    }
    if (!result) {
        model->setErrorMessage(
            QStringLiteral("Pairing closed locally. Access could not confirm cancellation; the "
                           "pending request may remain until it expires. ") +
            result.error().localizedDescription());
    }
    model->clearPairingRequest(request.id);
    done();
}

} // namespace

// The profile id is made once per sheet and not once per attempt, so a retry names the same
// profile again. The source starts as the sample folder, which gives approve() a valid source even
// if the user never touches the picker.
AppPairingView::AppPairingView(const ui::PageContext& context, AppPairingRequest request,
                               QWidget* parent)
    : QDialog(parent), m_context(context), m_request(std::move(request)),
      m_profileID(freshSetupProfileID()), m_source{"sample", std::nullopt, "Sample folder",
                                                   std::nullopt, std::nullopt}
{
    setWindowTitle(QStringLiteral("Connect with Quorvel"));
    setFixedWidth(620);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // One wrapper around everything lets render() disable the whole sheet in a single step.
    m_content = new QWidget;
    outer->addWidget(m_content);
    auto* column = new QVBoxLayout(m_content);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);

    auto* title = pairingLabel(QStringLiteral("Connect with Quorvel"));
    ui::setTextStyle(title, ui::TextStyle::title, true);
    title->setObjectName(QStringLiteral("pairing.title"));
    column->addWidget(title);

    // The app names itself: its name shows escaped and isolated from the sentence.
    auto* asking = pairingLabel(ui::embedded(ui::fromOutsideUtf8(m_request.clientName)) +
                                    QStringLiteral(" is requesting a connection."),
                                ui::TextStyle::title2);
    asking->setObjectName(QStringLiteral("pairing.client"));
    column->addWidget(asking);

    column->addWidget(pairingLabel(
        QStringLiteral("Continue only if you just started this in that app and it shows the same "
                       "verification text. The app name in the request is not a verified "
                       "identity."),
        ui::TextStyle::body, ui::SemanticColor::secondary));

    // The text comes from outside, so it is made visible before display. The fixed-width font
    // helps to compare it character by character, and the style hint asks for a similar font where
    // the named family does not exist.
    auto* verification = pairingLabel(ui::visibleText(ui::fromOutsideUtf8(m_request.verification)),
                                      ui::TextStyle::title);
    verification->setObjectName(QStringLiteral("pairing.verification"));
    QFont monospaced = verification->font();
    monospaced.setFamily(QStringLiteral("monospace"));
    monospaced.setStyleHint(QFont::Monospace);
    verification->setFont(monospaced);
    makePairingSelectable(verification);
    column->addWidget(verification);

    auto* pickerForm = new QFormLayout;
    m_sourcePicker = new QComboBox;
    m_sourcePicker->setObjectName(QStringLiteral("pairing.source"));
    m_sourcePicker->setAccessibleName(QStringLiteral("Read-only source"));
    // Sizes the picker for 24 characters, not for its longest entry, so a long connector name
    // cannot push against the fixed width of the sheet.
    m_sourcePicker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_sourcePicker->setMinimumContentsLength(24);
    pickerForm->addRow(QStringLiteral("Read-only source"), m_sourcePicker);
    column->addLayout(pickerForm);
    // `activated` is sent for a user's choice only, so the index set by fillSourcePicker() does
    // not come back as a new choice.
    connect(m_sourcePicker, &QComboBox::activated, this, &AppPairingView::chooseSource);

    column->addWidget(pairingLabel(
        QStringLiteral("Only the selected connection's saved resources or folder will be "
                       "available. Review its scope in Connectors first if needed."),
        ui::TextStyle::caption, ui::SemanticColor::secondary));

    auto* details = new QFormLayout;
    details->addRow(QStringLiteral("Profile"),
                    pairingLabel(QStringLiteral("New profile for ") +
                                 ui::embedded(ui::fromOutsideUtf8(m_request.clientName))));
    details->addRow(QStringLiteral("Permissions"),
                    pairingLabel(QStringLiteral("Read only \u00b7 Configuration Mode off")));
    details->addRow(QStringLiteral("Connection"), pairingLabel(QStringLiteral("Local MCP stdio")));
    column->addLayout(details);

    column->addWidget(pairingLabel(
        QStringLiteral("You can revoke the app credential or change its permissions later under "
                       "Agents & apps."),
        ui::TextStyle::caption, ui::SemanticColor::secondary));

    m_timeLeft = pairingLabel(QString(), ui::TextStyle::caption, ui::SemanticColor::secondary);
    m_timeLeft->setObjectName(QStringLiteral("pairing.timeLeft"));
    column->addWidget(m_timeLeft);

    m_errorLabel = pairingLabel(QString(), ui::TextStyle::body, ui::SemanticColor::red);
    m_errorLabel->setObjectName(QStringLiteral("pairing.error"));
    makePairingSelectable(m_errorLabel);
    column->addWidget(m_errorLabel);

    auto* buttons = new QHBoxLayout;
    m_decline = new QPushButton(QStringLiteral("Decline"));
    m_decline->setObjectName(QStringLiteral("pairing.decline"));
    m_decline->setAutoDefault(false);
    // The app comes to the front when a link arrives: a stray Return must decline, never allow
    // before the verification text has been compared. Allowing takes a click, or Tab then Return.
    m_decline->setDefault(true);
    connect(m_decline, &QPushButton::clicked, this, &AppPairingView::decline);
    buttons->addWidget(m_decline);
    buttons->addStretch(1);
    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("pairing.progress"));
    // An empty range makes the bar a moving busy indicator, as the request gives no measure of
    // progress.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedWidth(48);
    buttons->addWidget(m_progress);
    m_retry = new QPushButton(QStringLiteral("Check saved setup and retry"));
    m_retry->setObjectName(QStringLiteral("pairing.retry"));
    m_retry->setAutoDefault(false);
    // A retry is the same call as the first attempt, with the same profile id and source.
    connect(m_retry, &QPushButton::clicked, this, &AppPairingView::approve);
    buttons->addWidget(m_retry);
    m_allow = new QPushButton(QStringLiteral("Allow connection"));
    m_allow->setObjectName(QStringLiteral("pairing.allow"));
    ui::guardDecision(m_allow);
    ui::guardDecision(m_retry);
    connect(m_allow, &QPushButton::clicked, this, &AppPairingView::approve);
    buttons->addWidget(m_allow);
    column->addLayout(buttons);

    if (m_context.model) {
        // Connectors and folders can change while the sheet is open, so the list is compared again
        // at each new state.
        connect(m_context.model, &AppModel::stateChanged, this, &AppPairingView::fillSourcePicker);
    }
    // An expiry that cannot be parsed leaves m_expiresAt empty: no countdown is shown and the
    // sheet does not expire by itself. The core can still answer that the request is closed.
    if (const auto expires = foundation::parseRfc3339(m_request.expiresAt)) {
        m_expiresAt = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*expires);
    }
    auto* ticks = new QTimer(this);
    connect(ticks, &QTimer::timeout, this, &AppPairingView::updateTimeLeft);
    ticks->start(std::chrono::seconds(1));
    // Both are called at once so that the sheet does not stand unfilled for the first second.
    // updateTimeLeft() also ends in the first render(), which hides the retry button, the progress
    // bar and the empty error.
    fillSourcePicker();
    updateTimeLeft();
}

void AppPairingView::updateTimeLeft()
{
    // The clock does not end a request while an answer is on its way, as the core's reply decides
    // then. Once m_busy is cleared, the next tick takes up the check again.
    if (m_expiresAt && !m_ended && !m_busy) {
        const auto now = m_context.now ? m_context.now() : std::chrono::system_clock::now();
        // Rounded up, so zero is reached only at the deadline itself: 59.2 seconds left show as
        // 1:00 and 0.3 seconds as 0:01.
        const auto left = std::chrono::ceil<std::chrono::seconds>(*m_expiresAt - now).count();
        if (left <= 0) {
            end(QStringLiteral("This request has expired. Start again from the other app."));
            return;
        }
        // The seconds are padded to two digits: 125 seconds give 125 / 60 = 2 and 125 % 60 = 5,
        // shown as 2:05.
        m_timeLeft->setText(QStringLiteral("This request expires in %1:%2.")
                                .arg(left / 60)
                                .arg(left % 60, 2, 10, QLatin1Char('0')));
    }
    render();
}

// Closes the request for this sheet only and tells the core nothing. m_ended is not set back to
// false afterwards, so Allow and retry stay unavailable and Decline becomes Close.
void AppPairingView::end(QString reason)
{
    m_ended = true;
    m_error = std::move(reason);
    render();
}

AppPairingView::~AppPairingView() = default;

// Escape and the window's close button both reach a QDialog through reject(), so the empty body
// keeps them from closing the sheet without an answer.
void AppPairingView::reject()
{
    // Only the model closes the sheet: it goes when the pairing request is cleared or replaced.
}

void AppPairingView::fillSourcePicker()
{
    // Three lists run in parallel: the text shown, the value stored with the item, and the id used
    // to tell equal names apart. An entry must be added to all three, or the rows no longer match.
    QStringList texts{QStringLiteral("Sample folder \u2014 no personal data")};
    QStringList values{QStringLiteral("sample")};
    // Connectors and folders of the same name are told apart by their ids.
    QStringList ids{QString()};
    if (m_context.model && m_context.model->state()) {
        for (const auto& connector : m_context.model->state()->connectors) {
            texts.append(ui::visibleName(pairingText(connector.name)));
            // The prefix keeps the two kinds apart when their ids are equal: id 7 becomes
            // "connector:7" here and "root:7" below.
            values.append(QStringLiteral("connector:") + pairingText(connector.id));
            ids.append(pairingText(connector.id));
        }
        for (const auto& root : m_context.model->state()->roots) {
            texts.append(ui::visibleName(pairingText(root.name)));
            values.append(QStringLiteral("root:") + pairingText(root.id));
            ids.append(pairingText(root.id));
        }
    }
    texts = ui::namesToldApart(texts, ids);
    // Rebuilding never writes back: a choice missing from the new list stays the choice (and
    // the source stays what it was), and the picker shows none. The same list is kept as it is,
    // so a state install does not close an open popup or rebuild its items.
    const QSignalBlocker blocker(m_sourcePicker);
    // Texts and values are both compared, so a renamed connector causes a rebuild although its id
    // is unchanged. The loop stops at the first difference.
    bool same = m_sourcePicker->count() == texts.size();
    for (qsizetype index = 0; same && index < texts.size(); ++index) {
        const int row = static_cast<int>(index);
        same = m_sourcePicker->itemText(row) == texts[index] &&
               m_sourcePicker->itemData(row).toString() == values[index];
    }
    if (!same) {
        m_sourcePicker->clear();
        for (qsizetype index = 0; index < texts.size(); ++index) {
            m_sourcePicker->addItem(texts[index], values[index]);
        }
    }
    // indexOf() gives -1 for a choice that is no longer listed, and a current index of -1 makes
    // the picker show no entry.
    const int chosen = static_cast<int>(values.indexOf(m_choice));
    if (m_sourcePicker->currentIndex() != chosen) {
        m_sourcePicker->setCurrentIndex(chosen);
    }
}

void AppPairingView::chooseSource(int index)
{
    if (index < 0 || !m_context.model) {
        return;
    }
    m_choice = m_sourcePicker->itemData(index).toString();
    // The source is captured when it is chosen, and approve() sends this captured copy instead of
    // looking the choice up again.
    if (auto captured = SetupSourceSelection::capture(m_choice, *m_context.model)) {
        m_source = std::move(*captured);
    }
}

void AppPairingView::render()
{
    // Disabling the wrapper blocks all its children, while each child keeps its own setting. When
    // m_busy ends, the picker and Allow return to the state set on the next two lines.
    m_content->setEnabled(!m_busy);
    // Locked from the first attempt on, since the core may already have saved a setup with this
    // source; a retry must not send a different one.
    m_sourcePicker->setEnabled(!m_attempted && !m_ended);
    m_allow->setEnabled(!m_attempted && !m_ended);
    m_progress->setVisible(m_busy);
    // Retry takes the place of Allow after a failure that is not final. For example, a first
    // attempt that fails for a passing reason leaves m_attempted true, m_error set and m_ended
    // false: Allow is disabled, retry is visible, and the other button still says Decline.
    m_retry->setVisible(m_attempted && m_error.has_value() && !m_ended);
    m_timeLeft->setVisible(m_expiresAt.has_value() && !m_ended);
    m_decline->setText(m_ended ? QStringLiteral("Close") : QStringLiteral("Decline"));
    m_errorLabel->setVisible(m_error.has_value());
    m_errorLabel->setText(m_error.value_or(QString()));
}

void AppPairingView::approve()
{
    if (m_busy || !m_context.model) {
        return;
    }
    // Set before the task starts, so a second click is dropped by the test above. Clearing m_error
    // also hides the retry button for the time of the new attempt.
    m_busy = true;
    m_attempted = true;
    m_error.reset();
    render();
    QPointer<AppPairingView> self(this);
    ui::startTask(approvePairing(
        QPointer<AppModel>(m_context.model), m_context.platform, m_request, m_profileID, m_source,
        [self](std::optional<QString> error, bool ended) {
            if (self) {
                self->m_error = std::move(error);
                // Combined with the old value, so a report that is not final cannot reopen a
                // request that has ended.
                self->m_ended = self->m_ended || ended;
                self->render();
            }
        },
        [self] {
            // m_busy falls only here and not in the report, so an error can be read while the
            // model is still refreshing, but no button can be pressed until that is over.
            if (self) {
                self->m_busy = false;
                self->render();
            }
        }));
}

void AppPairingView::decline()
{
    if (m_busy || !m_context.model) {
        return;
    }
    if (m_ended) {
        // Nothing is left open at the core to decline: the sheet only closes.
        m_context.model->clearPairingRequest(m_request.id);
        return;
    }
    // Shares its flag with approve(), so the two answers cannot run at the same time.
    m_busy = true;
    render();
    QPointer<AppPairingView> self(this);
    ui::startTask(declinePairing(QPointer<AppModel>(m_context.model), m_request, [self] {
        // By now the request has been cleared in the model, so the sheet may already be gone. If
        // it still exists, it is made usable again.
        if (self) {
            self->m_busy = false;
            self->render();
        }
    }));
}

} // namespace quorvel::app::onboarding
