/*
 * Shows one connector as a disclosure card, with a header of names, status and controls above a
 * body of caller content and permissions for the selected access profile. The two maker methods
 * create the widgets; render then rewrites texts, visibility and enabled states from m_values and
 * the model. It runs at construction, on setValues, and when the model's state or selected profile
 * changes. User actions leave as model tasks or as callbacks held in m_values, so m_values and the
 * model stay the source of what is shown. Expansion is kept apart from render, in m_expanded,
 * which the card reads and changes through a binding.
 */
#include "app/connectors/ConnectorBox.h"

#include <algorithm>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/connectors/ConnectorCategory.h"
#include "app/connectors/ConnectorConfigurationView.h"
#include "app/connectors/ConnectorLogoEditor.h"
#include "app/connectors/ConnectorLogoView.h"
#include "app/model/AppModel.h"
#include "app/ui/AdaptiveRow.h"
#include "app/ui/DisclosureCard.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/FlowLayout.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/StatusPill.h"
#include "app/ui/Tasks.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/WrappingLabel.h"
#include "core_client/records/AccessRecords.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::connectors {

namespace {

// Exact match by id; an empty list gives false. Serves the granted and the denied list alike.
bool listsConnector(const std::vector<std::string>& ids, const std::string& connectorID)
{
    return std::find(ids.begin(), ids.end(), connectorID) != ids.end();
}

// Decodes the text as UTF-8, which is what fromStdString expects.
QString fromStd(const std::string& text)
{
    return QString::fromStdString(text);
}

// The line has no parent yet; the layout it is added to gives it one.
QFrame* boxDivider()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    return line;
}

} // namespace

// The initialiser of m_expanded reads m_values, because the parameter has been moved from. Members
// are initialised in the order of their declaration, so m_values has to be declared before
// m_expanded.
ConnectorBox::ConnectorBox(const ui::PageContext& context, ConnectorBoxValues values,
                           QWidget* content, PolicyEditorMaker makePolicyEditor, QWidget* parent)
    : QWidget(parent), m_context(context), m_values(std::move(values)),
      m_makePolicyEditor(std::move(makePolicyEditor)),
      // Computed once; later installs do not collapse or expand the card.
      m_expanded(!m_values.connector || m_values.initiallyExpanded)
{
    setObjectName(QStringLiteral("connectorBox"));
    // The first function lets the card read m_expanded, the second receives its changes. The
    // second calls changeExpansion and not setExpanded, since the latter also refreshes the card
    // that is reporting the change. The constructor's render call uses widgets made by both
    // makers, so the card must have run them by then.
    m_card = new ui::DisclosureCard(
        ui::DisclosureBinding{[this] { return m_expanded; },
                              [this](bool expanded) { changeExpansion(expanded); }},
        [this] { return makeHeader(); }, [this, content] { return makeBody(content); });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_card);

    // Without a model the box still works from m_values alone, but has no profile and so no access
    // toggle or policy section. The connections end with the box, which is their context object.
    if (AppModel* model = m_context.model) {
        connect(model, &AppModel::stateChanged, this, [this] { render(); });
        connect(model, &AppModel::selectedAccessProfileIDChanged, this, [this] { render(); });
        // Being busy affects just the review button, so a full render is not needed.
        connect(model, &AppModel::isBusyChanged, this,
                [this] { m_review->setEnabled(!(m_context.model && m_context.model->isBusy())); });
    }
    render();
    m_card->refresh();
}

ConnectorBox::~ConnectorBox() = default;

namespace {

// Narrower than this, a connector card's controls go below its name.
constexpr int connectorHeaderBreakpoint = 520;

} // namespace

// Stores the widgets that render updates later; until then names are empty and visibility does not
// yet reflect the connector. The click handlers read m_values when clicked, so values replaced by
// setValues take effect without reconnecting anything.
QWidget* ConnectorBox::makeHeader()
{
    // The logo and texts beside the controls; in a narrow card the controls go below them and
    // wrap, rather than widening the window.
    auto* identity = new QWidget;
    auto* identityRow = new QHBoxLayout(identity);
    identityRow->setContentsMargins(0, 0, 0, 0);
    identityRow->setSpacing(10);
    auto* controls = new QWidget;
    auto* row = new ui::FlowLayout(controls, 10, 6);
    row->setContentsMargins(0, 0, 0, 0);
    auto* header = new ui::AdaptiveRow(connectorHeaderBreakpoint, 10);
    header->addItem(identity, 1, Qt::AlignVCenter);
    header->addItem(controls, 0, Qt::AlignVCenter);

    m_logo = new ConnectorLogoView(m_context.model, m_context.platform);
    identityRow->addWidget(m_logo, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    // Elided, so that a long name or notice never pushes the controls out of a narrow card.
    m_title = new ui::ElidedLabel;
    m_title->setObjectName(QStringLiteral("connectorTitle"));
    ui::setTextStyle(m_title, ui::TextStyle::title, true);
    m_subtitle = new ui::ElidedLabel;
    m_subtitle->setObjectName(QStringLiteral("connectorSubtitle"));
    ui::setTextStyle(m_subtitle, ui::TextStyle::caption);
    ui::setTextColor(m_subtitle, ui::SemanticColor::secondary);
    m_deprecatedLine = new ui::ElidedLabel;
    // The text is fixed; render only shows or hides the line.
    m_deprecatedLine->setFullText(
        QStringLiteral("Deprecated · existing connection remains supported"));
    m_deprecatedLine->setObjectName(QStringLiteral("deprecatedLine"));
    ui::setTextStyle(m_deprecatedLine, ui::TextStyle::caption);
    ui::setTextColor(m_deprecatedLine, ui::SemanticColor::orange);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    texts->addWidget(m_deprecatedLine);
    m_nameWarning = ui::nameWarningLabel(QStringLiteral("connectorNameWarning"));
    texts->addWidget(m_nameWarning);
    identityRow->addLayout(texts, 1);

    m_review = new QPushButton(QStringLiteral("Review local program"));
    m_review->setObjectName(QStringLiteral("reviewLocalProgram"));
    connect(m_review, &QPushButton::clicked, this, [this] {
        if (m_values.onReviewLocalProgram) {
            m_values.onReviewLocalProgram();
        }
    });
    row->addWidget(m_review);

    // Holds the place of the status pill among the controls. render replaces the pill when its
    // text changes, and adding the new one directly to the row would put it after the last button.
    m_pillSlot = new QWidget;
    auto* pillLayout = new QHBoxLayout(m_pillSlot);
    pillLayout->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_pillSlot);

    m_denied = new ui::StatusPill(QStringLiteral("Denied"));
    m_denied->setObjectName(QStringLiteral("deniedPill"));
    row->addWidget(m_denied);

    m_access =
        new ui::ToggleSwitch(QStringLiteral("Agent access"), ui::ToggleSwitch::ControlSize::small);
    m_access->setObjectName(QStringLiteral("agentAccess"));
    m_access->setText(QStringLiteral("Agent access"));
    // Looks up the profile when toggled, so the grant goes to the profile selected at that moment
    // and not to the one selected when the header was built.
    m_access->setToggleHandler([this](bool granted) {
        const std::optional<core_client::AccessProfile> profile =
            m_context.model ? m_context.model->selectedAccessProfile() : std::nullopt;
        if (!profile || !m_values.connector) {
            return;
        }
        // A profile can only have come from a model, so m_context.model is not null here.
        ui::startTask(m_context.model->setConnectorGrant(fromStd(profile->id),
                                                         fromStd(m_values.connector->id), granted));
    });
    row->addWidget(m_access);

    m_test = new QPushButton(QStringLiteral("Test"));
    m_test->setObjectName(QStringLiteral("testConnector"));
    connect(m_test, &QPushButton::clicked, this, [this] {
        if (m_context.model && m_values.connector) {
            ui::startTask(m_context.model->testConnector(*m_values.connector));
        }
    });
    row->addWidget(m_test);

    m_actions = new QToolButton;
    m_actions->setObjectName(QStringLiteral("connectionActions"));
    m_actions->setToolTip(ui::plainToolTip(QStringLiteral("Connection actions")));
    m_actions->setAccessibleName(QStringLiteral("Connection actions"));
    // The button has no action of its own, so a press opens the menu at once.
    m_actions->setPopupMode(QToolButton::InstantPopup);
    m_actions->setAutoRaise(true);
    m_actions->setIcon(QIcon(ui::symbolPixmap(
        u"ellipsis.circle", 18, ui::semanticColor(ui::SemanticColor::secondary, palette()),
        devicePixelRatioF())));
    // This menu object stays for the life of the button; rebuildMenu empties and refills it on
    // each render.
    m_menu = new QMenu(m_actions);
    m_actions->setMenu(m_menu);
    row->addWidget(m_actions);

    m_cancel = new QPushButton(QStringLiteral("Cancel"));
    m_cancel->setObjectName(QStringLiteral("cancelPending"));
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_values.onCancel) {
            m_values.onCancel();
        }
    });
    row->addWidget(m_cancel);
    return header;
}

// Stacks the deprecation notice, the caller's content and the policy section. The content may be
// null and is then left out; otherwise the body becomes its parent through the layout.
QWidget* ConnectorBox::makeBody(QWidget* content)
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    m_notice = new QWidget;
    m_notice->setObjectName(QStringLiteral("deprecationNotice"));
    m_notice->setAttribute(Qt::WA_StyledBackground);
    // The selector matches the object name set above, so the two must change together; it also
    // keeps the background off the label and symbol inside. HexArgb is needed because the default
    // form of name() drops the alpha, which would make the faint tint a solid orange.
    m_notice->setStyleSheet(
        QStringLiteral("#deprecationNotice { background: %1; border-radius: 8px; }")
            .arg(ui::withOpacity(ui::semanticColor(ui::SemanticColor::orange, palette()), 0.08)
                     .name(QColor::HexArgb)));
    auto* noticeRow = new QHBoxLayout(m_notice);
    noticeRow->setContentsMargins(12, 12, 12, 12);
    noticeRow->addWidget(ui::symbolLabel(u"info.circle", 14, ui::SemanticColor::secondary), 0,
                         Qt::AlignTop);
    m_noticeText = ui::plainLabel(QString());
    m_noticeText->setObjectName(QStringLiteral("deprecationText"));
    m_noticeText->setWordWrap(true);
    ui::setTextColor(m_noticeText, ui::SemanticColor::secondary);
    noticeRow->addWidget(m_noticeText, 1);
    column->addWidget(m_notice);

    if (content) {
        column->addWidget(content);
    }

    m_policySection = new QWidget;
    auto* policy = new QVBoxLayout(m_policySection);
    policy->setContentsMargins(0, 0, 0, 0);
    policy->setSpacing(3);
    policy->addWidget(boxDivider());
    policy->addSpacing(11);
    // It names the profile, whose name may have no spaces: it wraps anywhere.
    m_policyHeading = new ui::WrappingLabel;
    m_policyHeading->setObjectName(QStringLiteral("policyHeading"));
    ui::setTextStyle(m_policyHeading, ui::TextStyle::headline);
    m_policyCaption = ui::plainLabel(QString());
    m_policyCaption->setObjectName(QStringLiteral("policyCaption"));
    m_policyCaption->setWordWrap(true);
    ui::setTextStyle(m_policyCaption, ui::TextStyle::caption);
    ui::setTextColor(m_policyCaption, ui::SemanticColor::secondary);
    // An empty place for the policy editor, which renderPolicySection creates, replaces and hides.
    // The editor is the only widget put into it.
    m_policyHolder = new QWidget;
    auto* holderLayout = new QVBoxLayout(m_policyHolder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    policy->addWidget(m_policyHeading);
    policy->addWidget(m_policyCaption);
    policy->addWidget(m_policyHolder);
    column->addWidget(m_policySection);
    return body;
}

// Opens the card only when initiallyExpanded goes from false to true. If it was true before, a
// card the user has collapsed stays collapsed, and going from true to false closes nothing. The
// comparison has to come before the move, which overwrites the old flag.
void ConnectorBox::setValues(ConnectorBoxValues values)
{
    const bool expand = !m_values.initiallyExpanded && values.initiallyExpanded;
    m_values = std::move(values);
    render();
    // Runs before the expansion, so that the onExpanded callback finds the widgets already showing
    // the new values.
    if (expand) {
        setExpanded(true);
    }
}

// For changes made by code. The card did not start the change itself, so it has to be told to read
// the binding again.
void ConnectorBox::setExpanded(bool expanded)
{
    changeExpansion(expanded);
    m_card->refresh();
}

// The common path for clicks on the card and for setExpanded. onExpanded runs only on a step from
// closed to open, so passing true twice in a row calls it once. m_expanded is set first, so the
// callback already sees the new state.
void ConnectorBox::changeExpansion(bool expanded)
{
    const bool opened = expanded && !m_expanded;
    m_expanded = expanded;
    if (opened && onExpanded) {
        onExpanded();
    }
}

// Derives everything from m_values and the selected profile, and can run any number of times.
// Widgets that are costly to lose, the pill and the policy editor, are kept as long as what they
// were made for is unchanged.
void ConnectorBox::render()
{
    const std::optional<core_client::Connector>& connector = m_values.connector;
    const std::optional<core_client::AccessProfile> profile =
        m_context.model ? m_context.model->selectedAccessProfile() : std::nullopt;
    // The optionals are tested before they are read, so with no connector or no profile both flags
    // are false. Take a profile that grants a and denies b: the card of a has its toggle on, that
    // of b shows the denied pill and a locked toggle, and that of c has a toggle that is off but
    // can be switched.
    const bool granted =
        connector && profile && listsConnector(profile->connectorIds, connector->id);
    const bool denied =
        connector && profile && listsConnector(profile->deniedConnectorIds, connector->id);

    // The pointer leads into m_values. After setValues has overwritten that record, its render
    // passes the pointer, or null, again.
    m_logo->setConnector(connector ? &*connector : nullptr);
    m_title->setFullText(ui::visibleName(m_values.title));
    m_subtitle->setFullText(ui::visibleName(m_values.subtitle));
    std::optional<QString> nameWarning;
    // The warning is looked up in the model's state, which may not be there yet. In that case the
    // empty optional is passed on, which also replaces a warning from an earlier render.
    if (connector && m_context.model && m_context.model->state()) {
        nameWarning = ui::shownRecordName(m_context.model->state().get(),
                                          ui::NamedRecord::connector, connector->id)
                          .warning;
    }
    ui::showNameWarning(m_nameWarning, nameWarning);
    const bool deprecated = connector && connector->deprecationNotice.has_value();
    m_deprecatedLine->setVisible(deprecated);
    m_notice->setVisible(deprecated);
    // The notice is read only when it is present; otherwise the text is cleared so that nothing
    // from an earlier connector remains.
    m_noticeText->setText(deprecated ? fromStd(*connector->deprecationNotice) : QString());

    m_review->setVisible(bool(m_values.onReviewLocalProgram));
    m_review->setEnabled(!(m_context.model && m_context.model->isBusy()));

    // A status given by the caller wins, even without a connector. The fallback depends only on
    // whether there is a connector.
    const QString pillText = m_values.status.value_or(connector ? QStringLiteral("configured")
                                                                : QStringLiteral("not configured"));
    // The pill is replaced rather than changed, and only for a different text, so renders with the
    // same status keep the widget. On the first pass m_pill is null, and deleting null does
    // nothing.
    if (!m_pill || pillText != m_pillText) {
        delete m_pill;
        m_pill = new ui::StatusPill(pillText, ui::StatusWording::asGiven);
        m_pill->setObjectName(QStringLiteral("statusPill"));
        m_pillSlot->layout()->addWidget(m_pill);
        m_pillText = pillText;
    }

    m_denied->setVisible(denied);
    m_access->setVisible(connector && profile);
    m_access->setOn(granted);
    m_access->setEnabled(!denied);
    m_test->setVisible(connector && m_values.showsTest);
    m_actions->setVisible(connector.has_value());
    // Cancelling applies to an entry that has no connector yet, and needs a handler. The test and
    // actions buttons need a connector, so they never appear together with it.
    m_cancel->setVisible(!connector && m_values.onCancel);
    rebuildMenu(profile, granted);
    renderPolicySection(profile, granted);
}

// Refilled on each render because the entries depend on the connector and the grant. Clearing
// deletes the actions the menu owns, so no pointer to one may be kept between renders. Without a
// connector the menu stays empty, and render hides its button.
void ConnectorBox::rebuildMenu(const std::optional<core_client::AccessProfile>& profile,
                               bool granted)
{
    m_menu->clear();
    if (!m_values.connector) {
        return;
    }
    m_menu->addAction(QStringLiteral("Change logo…"), this, [this] { openLogoEditor(); });
    m_menu->addAction(QStringLiteral("View configuration"), this, [this] { openConfiguration(); });
    m_menu->addSeparator();
    if (profile && granted) {
        // The ids are copied into the action, so it acts on the profile named in its label, unlike
        // the toggle, which asks for the selected one. The QPointer becomes null if the model is
        // destroyed first, and the action then does nothing.
        const QString profileID = fromStd(profile->id);
        const QString connectorID = fromStd(m_values.connector->id);
        QPointer<AppModel> model = m_context.model;
        m_menu->addAction(ui::buttonTitle(QStringLiteral("Remove from ") +
                                          ui::visibleName(fromStd(profile->name))),
                          this, [model, profileID, connectorID] {
                              if (model) {
                                  ui::startTask(
                                      model->setConnectorGrant(profileID, connectorID, false));
                              }
                          });
        m_menu->addSeparator();
    }
    QAction* remove =
        m_menu->addAction(QStringLiteral("Delete connection"), this, [this] { confirmDeletion(); });
    remove->setObjectName(QStringLiteral("deleteConnection"));
}

// Has three outcomes: hidden without a connector or profile; a heading with a hint when access is
// not granted; a heading with the editor when it is granted or the connector runs over ssh.
void ConnectorBox::renderPolicySection(const std::optional<core_client::AccessProfile>& profile,
                                       bool granted)
{
    const std::optional<core_client::Connector>& connector = m_values.connector;
    if (!connector || !profile) {
        m_policySection->setVisible(false);
        return;
    }
    m_policySection->setVisible(true);
    const QString profileName =
        ui::shownRecordName(m_context.model ? m_context.model->state().get() : nullptr,
                            ui::NamedRecord::agentProfile, profile->id)
            .text;
    m_policyHeading->setText((connector->manifestId == "apple-calendar-eventkit"
                                  ? QStringLiteral("Operation permissions for ")
                                  : QStringLiteral("Capabilities for ")) +
                             profileName);
    // An ssh connector shows its editor before access is granted. The caption below then explains
    // that changes are saved anyway, and disappears once access is on.
    const bool ssh = connector->runtime == "ssh";
    // The editor is only hidden here, and m_policyIdentity is kept. Granting access again with the
    // same identity therefore brings back the same editor instead of a new one.
    if (!granted && !ssh) {
        m_policyCaption->setText(QStringLiteral(
            "Grant this connector to the selected profile to configure its capabilities."));
        m_policyCaption->setVisible(true);
        m_policyHolder->setVisible(false);
        return;
    }
    m_policyCaption->setText(
        QStringLiteral("Capabilities save automatically while Agent access is off."));
    m_policyCaption->setVisible(!granted);
    m_policyHolder->setVisible(true);
    // Names what the editor was built for: profile p1, connector c1 and revision r2 give
    // "p1-c1-r2". A change in one of the three makes a new editor; other renders return early and
    // leave the present one, with whatever it holds, in place.
    const QString identity = fromStd(profile->id) + QLatin1Char('-') + fromStd(connector->id) +
                             QLatin1Char('-') + m_values.policyRevision;
    if (identity == m_policyIdentity && m_policyEditor) {
        return;
    }
    delete m_policyEditor;
    m_policyEditor = m_makePolicyEditor ? m_makePolicyEditor(*connector, *profile) : nullptr;
    // The identity is stored only along with an editor. If there is no maker or it returns null,
    // the identity stays empty and the next render tries again.
    m_policyIdentity = m_policyEditor ? identity : QString();
    if (m_policyEditor) {
        m_policyHolder->layout()->addWidget(m_policyEditor);
    }
}

// Allows one visible sheet per box: a further request while it is open is ignored. The sheet
// receives the top-level window rather than this box, and the id and name as they are at opening.
void ConnectorBox::openConfiguration()
{
    if (!m_values.connector || (m_configurationSheet && m_configurationSheet->isVisible())) {
        return;
    }
    auto* sheet = new ConnectorConfigurationView(m_context, fromStd(m_values.connector->id),
                                                 fromStd(m_values.connector->name), window());
    m_configurationSheet = sheet;
    ui::openSheet(sheet);
}

// Follows the same one-at-a-time rule as openConfiguration, but with its own pointer, so an open
// configuration sheet does not block this one. The editor gets the whole connector record.
void ConnectorBox::openLogoEditor()
{
    if (!m_values.connector || (m_logoSheet && m_logoSheet->isVisible())) {
        return;
    }
    auto* sheet = new ConnectorLogoEditor(m_context, *m_values.connector, window());
    m_logoSheet = sheet;
    ui::openSheet(sheet);
}

void ConnectorBox::confirmDeletion()
{
    if (!m_values.connector || (m_deleteConfirmation && m_deleteConfirmation->isVisible())) {
        return;
    }
    // Copied now because the answer comes later, when m_values may hold another connector or none.
    // The callback captures the id and a guarded model pointer but not this box, so it does not
    // depend on the box still existing.
    const QString name = fromStd(m_values.connector->name);
    const QString connectorID = fromStd(m_values.connector->id);
    ui::Confirmation confirmation;
    confirmation.title = QStringLiteral("Delete ") + name + QStringLiteral("?");
    confirmation.text = confirmation.title;
    confirmation.informativeText =
        QStringLiteral("This removes the connection and its grants from every agent profile. "
                       "The action cannot be undone.");
    confirmation.confirmTitle = QStringLiteral("Delete");
    confirmation.destructive = true;
    QPointer<AppModel> model = m_context.model;
    // The deletion goes ahead even when an install removed the card meanwhile.
    m_deleteConfirmation =
        ui::confirm(window(), confirmation, window(), [model, connectorID](bool confirmed) {
            // A declined confirmation and a model destroyed in the meantime both end here with
            // nothing deleted.
            if (confirmed && model) {
                ui::startTask(model->removeConnector(connectorID));
            }
        });
}

} // namespace quorvel::app::connectors
