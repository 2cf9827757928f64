/*
 * Shows the launch definition of a local program and sends the owner's decision to approve or
 * revoke it. The constructor lays out the texts once from its copy of the connector. A click on
 * the decision button runs decide(), which sets m_saving, starts the model's task and, on its
 * answer, either accepts the dialog or stores an error. render() turns m_saving, m_error and the
 * model's busy state into what the controls show, and runs again when these change while the
 * dialog stays open. Until the answer arrives, done() and closeEvent() refuse to end the dialog.
 */
#include "app/editors/LocalMCPLaunchReviewView.h"

#include <algorithm>

#include <utility>

#include <QCloseEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <unicode/uchar.h>

#include "app/model/AppModel.h"
#include "app/ui/DecisionGuard.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PageContext.h"
#include "app/ui/PlainText.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "app/ui/WrappingLabel.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::editors {

namespace {

// Characters that do not show as themselves, or show as something they are not: a reader must
// see their code point instead.
bool spelledAsCodePoint(char32_t codePoint)
{
    if (codePoint == U' ') {
        return false;
    }
    // Also what every screen escapes in outside text: variation selectors and the other
    // characters that show nothing. ("⟦" is the other screens' escape, not this one's.)
    if (codePoint != U'\u27E6' && ui::isEscapedCharacter(codePoint)) {
        return true;
    }
    // Decides by Unicode general category, which covers characters without listing them: a
    // no-break space (U+00A0) is a space separator and a right-to-left override (U+202E) a format
    // character, so both are spelt out. Letters, digits, punctuation and symbols reach the default
    // and stay as they are.
    switch (u_charType(static_cast<UChar32>(codePoint))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SURROGATE:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return true;
    default:
        return false;
    }
}

// The system's fixed font brings its own size, so the size of the body style is put on it to match
// the text around it.
QFont launchMonospacedFont(const QFont& base)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(ui::textStyleFont(ui::TextStyle::body, base).pointSizeF());
    return font;
}

// The owner can select and copy the value; what is copied is the text as shown, escapes included.
QLabel* launchValueLabel(const QString& text, const QFont& font)
{
    QLabel* label = ui::plainLabel(text);
    label->setFont(font);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

// An absent text and an empty one both come out empty. Where the difference matters, as for the
// working directory and the token variable, the caller tests the optional itself.
QString launchText(const std::optional<std::string>& text)
{
    return text ? ui::fromOutsideUtf8(*text) : QString();
}

} // namespace

// Because the backslash is escaped too, an escape cannot be confused with the same characters in
// the source: a real line feed shows as \n, while a backslash followed by the letter n shows as
// \\n. Quotation marks are escaped in both modes, so the modes differ only in the outer pair.
QString escapedLaunchText(const QString& text, LaunchTextQuoting quoting)
{
    QString shown;
    shown.reserve(text.size() + 2);
    if (quoting == LaunchTextQuoting::quoted) {
        shown += QLatin1Char('"');
    }
    for (qsizetype index = 0; index < text.size();) {
        const qsizetype start = index;
        char32_t codePoint = text.at(index).unicode();
        ++index;
        if (QChar::isHighSurrogate(codePoint) && index < text.size() &&
            text.at(index).isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(text.at(start), text.at(index));
            ++index;
        }
        switch (codePoint) {
        case U'\\':
            shown += QLatin1String("\\\\");
            break;
        case U'"':
            shown += QLatin1String("\\\"");
            break;
        case U'\'':
            shown += QLatin1String("\\'");
            break;
        case U'\0':
            shown += QLatin1String("\\0");
            break;
        case U'\n':
            shown += QLatin1String("\\n");
            break;
        case U'\r':
            shown += QLatin1String("\\r");
            break;
        case U'\t':
            shown += QLatin1String("\\t");
            break;
        default:
            if (spelledAsCodePoint(codePoint)) {
                shown += QLatin1String("\\u{") +
                         QString::number(static_cast<uint>(codePoint), 16).toUpper() +
                         QLatin1Char('}');
            } else {
                // Copies the source units from start up to index, which keeps both halves of a
                // surrogate pair.
                shown += QStringView(text).mid(start, index - start);
            }
        }
    }
    if (quoting == LaunchTextQuoting::quoted) {
        shown += QLatin1Char('"');
    }
    return shown;
}

LocalMCPLaunchReviewView::LocalMCPLaunchReviewView(const ui::PageContext& context,
                                                   core_client::Connector connector,
                                                   QWidget* parent)
    : QDialog(parent), m_model(context.model), m_connector(std::move(connector))
{
    setObjectName(QStringLiteral("localMCPLaunchReview"));
    setWindowTitle(QStringLiteral("Review local program"));
    resize(620, 560);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    QLabel* title = ui::plainLabel(QStringLiteral("Review local program"));
    title->setObjectName(QStringLiteral("launchReviewTitle"));
    ui::setTextStyle(title, ui::TextStyle::title2, true);
    column->addWidget(title);
    // The owner's name for the connection may have no spaces: it wraps anywhere.
    QLabel* name = new ui::WrappingLabel(ui::visibleName(QString::fromStdString(m_connector.name)));
    name->setObjectName(QStringLiteral("launchReviewConnectorName"));
    ui::setTextStyle(name, ui::TextStyle::headline);
    column->addWidget(name);

    const std::optional<core_client::MCPConnectorConfig>& mcp = m_connector.mcp;
    // Without a launch review there is nothing to decide, so no buttons are made and the control
    // pointers stay null. Escape or closing the window still ends the dialog.
    if (!mcp || !mcp->localLaunchReview) {
        column->addStretch();
        return;
    }
    // Refers into m_connector, which is const and lives as long as the dialog.
    const core_client::MCPLocalLaunchReview& review = *mcp->localLaunchReview;

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("launchReviewDetails"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A long path without blanks cannot wrap: it scrolls rather than being cut off.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(makeDetails(*mcp, review));
    // The details take the spare height, so the error line and the buttons stay in view below them
    // however long the definition is.
    column->addWidget(scroll, 1);

    m_errorLabel = ui::plainLabel(QString());
    m_errorLabel->setObjectName(QStringLiteral("launchReviewError"));
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    ui::setTextColor(m_errorLabel, ui::SemanticColor::red);
    column->addWidget(m_errorLabel);

    m_cancel = new QPushButton(QStringLiteral("Cancel"));
    m_cancel->setObjectName(QStringLiteral("launchReviewCancel"));
    // Push buttons in a dialog are auto-default, and such a button takes over Return when it gets
    // the focus. Turning this off here and on the decision button keeps Return on Cancel wherever
    // the focus goes.
    m_cancel->setAutoDefault(false);
    // Return never runs a program nor revokes: the default is the button that changes nothing.
    m_cancel->setDefault(true);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("launchReviewProgress"));
    // An empty range makes the bar a busy indicator, as the task reports no progress.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(48, 12);
    // Read once and used for the caption, the colour and the decision sent, so these three cannot
    // disagree.
    const bool approved = review.approved();
    m_decision = new QPushButton(approved ? QStringLiteral("Revoke permission")
                                          : QStringLiteral("Approve local program"));
    m_decision->setObjectName(QStringLiteral("launchReviewDecision"));
    m_decision->setAutoDefault(false);
    ui::guardDecision(m_decision);
    if (approved) {
        // Red while it can be pressed; disabled it looks like every disabled button.
        QPalette palette = m_decision->palette();
        const QColor red = ui::semanticColor(ui::SemanticColor::red, palette);
        palette.setColor(QPalette::Active, QPalette::ButtonText, red);
        palette.setColor(QPalette::Inactive, QPalette::ButtonText, red);
        m_decision->setPalette(palette);
    }
    // The fingerprint of the definition on screen, whatever the state holds by the time of the
    // click.
    const QString fingerprint = QString::fromStdString(review.fingerprint);
    // Asks for the opposite of the state shown: when the definition is approved, the button reads
    // "Revoke permission" and decide() gets false.
    connect(m_decision, &QPushButton::clicked, this,
            [this, approved, fingerprint] { decide(!approved, fingerprint); });
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_cancel);
    buttons->addStretch();
    buttons->addWidget(m_progress);
    buttons->addWidget(m_decision);
    column->addLayout(buttons);

    // Other work in the model also blocks the decision; this signal frees the button again once
    // that work ends.
    if (m_model) {
        connect(m_model, &AppModel::isBusyChanged, this, [this] { render(); });
    }
    // The first call hides the error line and the progress bar, which would otherwise show from
    // the start.
    render();
}

LocalMCPLaunchReviewView::~LocalMCPLaunchReviewView() = default;

// Builds the scrolled part from the references given and returns it without a parent; the scroll
// area takes ownership in setWidget(). The texts are set once and not updated later.
QWidget* LocalMCPLaunchReviewView::makeDetails(const core_client::MCPConnectorConfig& mcp,
                                               const core_client::MCPLocalLaunchReview& review)
{
    const core_client::MCPConnection& connection = mcp.connection;
    const QFont monospaced = launchMonospacedFont(font());
    auto* details = new QWidget;
    auto* column = new QVBoxLayout(details);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    addField(column, QStringLiteral("Requesting profile"), profileName(), "launchReviewProfile");
    addField(column, QStringLiteral("Executable"),
             escapedLaunchText(launchText(connection.command), LaunchTextQuoting::bare),
             "launchReviewExecutable");

    QLabel* argumentsTitle = ui::plainLabel(QStringLiteral("Arguments (one item per argument)"));
    ui::setTextStyle(argumentsTitle, ui::TextStyle::headline);
    column->addWidget(argumentsTitle);
    // A missing list and an empty one both read "None". A list holding one empty argument is
    // different and shows as 1. "".
    if (!connection.args || connection.args->empty()) {
        QLabel* none = ui::plainLabel(QStringLiteral("None"));
        none->setObjectName(QStringLiteral("launchReviewNoArguments"));
        ui::setTextColor(none, ui::SemanticColor::secondary);
        column->addWidget(none);
    } else {
        // The number stands outside the quotation marks, so it cannot be taken for part of the
        // argument: -c and a b show as 1. "-c" and 2. "a b". A line feed inside an argument shows
        // as \n, so an argument cannot imitate the start of another item.
        int position = 0;
        for (const std::string& argument : *connection.args) {
            ++position;
            QLabel* line = launchValueLabel(
                QString::number(position) + QStringLiteral(". ") +
                    escapedLaunchText(ui::fromOutsideUtf8(argument), LaunchTextQuoting::quoted),
                monospaced);
            line->setObjectName(QStringLiteral("launchReviewArgument"));
            column->addWidget(line);
        }
    }

    // Only an unset directory gets the explanatory sentence; one that is set but empty shows an
    // empty value.
    addField(column, QStringLiteral("Working directory"),
             connection.cwd ? escapedLaunchText(launchText(connection.cwd), LaunchTextQuoting::bare)
                            : QStringLiteral("Quorvel’s working directory (not specified)"),
             "launchReviewDirectory");
    // Every type other than "none" is shown as a token.
    addField(column, QStringLiteral("Authentication"),
             m_connector.auth.type == "none" ? QStringLiteral("None")
                                             : QStringLiteral("Token from Keychain"),
             "launchReviewAuthentication");
    // Shows the name of the variable, not the token it carries.
    if (connection.tokenEnv) {
        addField(column, QStringLiteral("Token environment variable"),
                 escapedLaunchText(launchText(connection.tokenEnv), LaunchTextQuoting::bare),
                 "launchReviewTokenVariable");
    }

    QLabel* warning = ui::plainLabel(QStringLiteral(
        "Launching this program gives it access to this computer as your user. Tool permissions "
        "do not sandbox the program. Approval lets the requesting profile reuse this exact "
        "definition during Configuration Mode. Discover and review tools separately before "
        "enabling them for a profile."));
    warning->setObjectName(QStringLiteral("launchReviewWarning"));
    warning->setWordWrap(true);
    column->addWidget(warning);
    if (review.approved()) {
        QLabel* approved = ui::plainLabel(
            QStringLiteral("This definition is approved. Revoking it stops its Quorvel sessions "
                           "and clears its tool catalog."));
        approved->setObjectName(QStringLiteral("launchReviewApproved"));
        approved->setWordWrap(true);
        ui::setTextColor(approved, ui::SemanticColor::secondary);
        column->addWidget(approved);
    }
    column->addStretch();
    return details;
}

// Adds a title with its value below. The value is shown as given, so callers must make outside
// text readable first, as makeDetails() does with escapedLaunchText() and profileName() with the
// visible forms. The value's accessible name is the title, so assistive tools can tell which field
// it belongs to.
void LocalMCPLaunchReviewView::addField(QVBoxLayout* column, const QString& label,
                                        const QString& value, const char* objectName)
{
    auto* field = new QVBoxLayout;
    field->setSpacing(4);
    QLabel* title = ui::plainLabel(label);
    ui::setTextStyle(title, ui::TextStyle::headline);
    field->addWidget(title);
    QLabel* shown = launchValueLabel(value, launchMonospacedFont(font()));
    shown->setObjectName(QLatin1String(objectName));
    shown->setAccessibleName(label);
    field->addWidget(shown);
    column->addLayout(field);
}

// Tries three answers in order: the profiles that list this connector, if it names no owner
// profile; the profile with the owner's id, or "default"; and last the bare id. It reads the
// model's current state, not the dialog's copy, but makeDetails() calls it once, so the text on
// screen does not change afterwards.
QString LocalMCPLaunchReviewView::profileName() const
{
    // The id follows the name so that profiles sharing a name can be told apart.
    const auto shown = [](const core_client::AccessProfile& profile) {
        return ui::visibleName(QString::fromStdString(profile.name)) + QStringLiteral(" (") +
               ui::visibleText(QString::fromStdString(profile.id)) + QLatin1Char(')');
    };
    // Without a model the snapshot is empty, both searches are skipped and only the id is
    // returned.
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    // A connection the owner saved has no requesting profile: it is saved under the profiles it
    // is granted to, which are the ones whose agents would run the program.
    if (!m_connector.ownerAccessProfileId && state) {
        QStringList granted;
        for (const core_client::AccessProfile& profile : state->accessProfiles) {
            if (std::find(profile.connectorIds.begin(), profile.connectorIds.end(),
                          m_connector.id) != profile.connectorIds.end()) {
                granted.append(shown(profile));
            }
        }
        // Two grants give "A (a), B (b)"; with no grant the search goes on with "default".
        if (!granted.isEmpty()) {
            return granted.join(QStringLiteral(", "));
        }
    }
    const std::string id = m_connector.ownerAccessProfileId.value_or("default");
    if (state) {
        for (const core_client::AccessProfile& profile : state->accessProfiles) {
            if (profile.id == id) {
                return shown(profile);
            }
        }
    }
    return ui::visibleText(QString::fromStdString(id));
}

// Here approved is the state wanted, not the present one: true approves and false revokes. The
// fingerprint comes by value so that it can be moved into the request.
void LocalMCPLaunchReviewView::decide(bool approved, QString fingerprint)
{
    // Re-checked here: the state may have changed between the render and the click.
    if (m_saving || !m_model || m_model->isBusy()) {
        return;
    }
    // Set before the task starts, so that a second click, Cancel and closing are already refused
    // while the request is on its way.
    m_saving = true;
    render();
    ui::startTask(this,
                  m_model->reviewLocalMCPLaunch(QString::fromStdString(m_connector.id),
                                                std::move(fingerprint), approved),
                  [this](bool succeeded) {
                      // Has to be cleared before accept(), which ends in done(): with the flag
                      // still set, done() would return and the dialog would stay open after a
                      // success.
                      m_saving = false;
                      if (succeeded) {
                          accept();
                          return;
                      }
                      // The model may be gone by now or may give no message; in both cases the
                      // general text is used, so a failure does not leave the error line blank.
                      const QString message = m_model ? m_model->errorMessage() : QString();
                      m_error = message.isEmpty()
                                    ? QStringLiteral("The decision could not be confirmed. Close "
                                                     "this review and refresh the connector "
                                                     "before trying again.")
                                    : message;
                      // Shows the error and enables Cancel again; the decision button follows once
                      // the model is not busy, so the owner can try again.
                      render();
                  });
}

void LocalMCPLaunchReviewView::render()
{
    // The decision button is the last of the four controls to be created, so once it exists the
    // others do too. It stays null when the connector has no launch review.
    if (!m_decision) {
        return;
    }
    m_errorLabel->setText(m_error.value_or(QString()));
    m_errorLabel->setVisible(m_error.has_value());
    // Cancel depends only on this dialog's own request and stays usable while the model is busy
    // with other work; the decision button waits for both.
    m_cancel->setEnabled(!m_saving);
    m_progress->setVisible(m_saving);
    m_decision->setEnabled(!m_saving && !(m_model && m_model->isBusy()));
}

// accept(), reject() and Escape all pass through here, so one test covers every way of finishing
// except the window's close event.
void LocalMCPLaunchReviewView::done(int result)
{
    if (m_saving) {
        return;
    }
    QDialog::done(result);
}

// The base handler would go on to reject(). Ignoring the event first tells the window system that
// the window stays open.
void LocalMCPLaunchReviewView::closeEvent(QCloseEvent* event)
{
    if (m_saving) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

} // namespace quorvel::app::editors
