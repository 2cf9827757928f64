/*
 * Shows one human profile at a time as a form, with its workspace switches and mobile credentials,
 * and sends changes to the model as tasks. m_selectedID, m_isCreating and m_role steer what is
 * shown. load copies a stored profile into the form; refresh redraws the rest from the snapshot
 * and leaves the typed name alone, so a state change doesn't wipe a draft. Where both are needed,
 * load goes first. Workspace flips that the snapshot doesn't show yet wait in m_pendingFlips and
 * are laid over the stored list before it is sent.
 */
#include "app/access/HumanProfilesView.h"

#include <algorithm>

#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/access/AccessPageParts.h"
#include "app/model/AppModel.h"
#include "app/ui/Capsule.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/ContentCard.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/InputHold.h"
#include "app/ui/KeyedCardList.h"
#include "app/ui/OutsideText.h"
#include "app/ui/Page.h"
#include "app/ui/PlainText.h"
#include "app/ui/StatusPill.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "app/ui/ToggleSwitch.h"

namespace quorvel::app::access {

namespace {

// The role picker stores this word as item data, so m_role can be compared with it directly.
// humanProfileSaveWorkspaces compares the stored role with the same word as a plain literal; the
// two must stay equal.
const QString adminRole = QStringLiteral("admin");

// The label has no parent yet. The layout it is added to gives it one, and with that an owner.
QLabel* humanHeadline(const QString& text)
{
    QLabel* label = ui::plainLabel(text);
    ui::setTextStyle(label, ui::TextStyle::headline);
    label->setWordWrap(true);
    return label;
}

// Sets the secondary colour and word wrap but no text style, so the font is the one plainLabel
// gives.
QLabel* humanCaption(const QString& text)
{
    QLabel* label = ui::plainLabel(text);
    ui::setTextColor(label, ui::SemanticColor::secondary);
    label->setWordWrap(true);
    return label;
}

// Installs the layout on body, so body must not have a layout yet. The cards of this page share
// these margins and this spacing, which keeps their contents in line.
QVBoxLayout* humanCardColumn(QWidget* body)
{
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 14, 16, 16);
    column->setSpacing(8);
    return column;
}

// A symbol beside a label in the body font.
QWidget* symbolTitle(QStringView symbol, const QString& text)
{
    // The symbol is sized from the headline's font height, so it grows and shrinks with the text
    // beside it. The label takes the spare width and can wrap.
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    QLabel* label = humanHeadline(text);
    const int size = QFontMetrics(label->font()).height();
    row->addWidget(ui::symbolLabel(symbol, size, ui::SemanticColor::primary), 0, Qt::AlignVCenter);
    row->addWidget(label, 1);
    return holder;
}

// Takes height, colour and pixel ratio from the widget the icon is meant for, so the widget must
// exist before the call. The pixmap is drawn once, with the values of that moment.
QIcon symbolIcon(QStringView symbol, const QWidget* widget)
{
    const int size = QFontMetrics(widget->font()).height();
    return QIcon(ui::symbolPixmap(symbol, size,
                                  ui::semanticColor(ui::SemanticColor::primary, widget->palette()),
                                  widget->devicePixelRatioF()));
}

// A small capsule in the accent colour.
class AccentBadge final : public ui::Capsule
{
public:
    // Fill and text come from the same palette colour, the fill at 15 percent opacity so that the
    // words stand out on it. The fill is set in the body because palette() needs the finished
    // base.
    explicit AccentBadge(const QString& text) : ui::Capsule(QColor())
    {
        const QColor accent = palette().color(QPalette::Highlight);
        setFill(ui::withOpacity(accent, 0.15));
        QLabel* label = ui::plainLabel(text);
        ui::setTextStyle(label, ui::TextStyle::caption, true);
        QPalette textPalette = label->palette();
        textPalette.setColor(QPalette::WindowText, accent);
        label->setPalette(textPalette);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 2, 8, 2);
        row->addWidget(label);
        setAccessibleName(text);
    }
};

class WorkspaceSwitchRow final : public QWidget
{
public:
    WorkspaceSwitchRow()
        : m_title(new ui::ElidedLabel(Qt::ElideRight)),
          m_titleWarning(ui::nameWarningLabel(QStringLiteral("nameWarning"))),
          m_toggle(new ui::ToggleSwitch(QString()))
    {
        m_toggle->setObjectName(QStringLiteral("workspaceSwitch"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 2, 0, 2);
        auto* titles = new QVBoxLayout;
        titles->setSpacing(0);
        titles->addWidget(m_title);
        titles->addWidget(m_titleWarning);
        row->addLayout(titles, 1);
        row->addWidget(m_toggle, 0, Qt::AlignVCenter);
    }

    // Called again on the same row whenever the list is synced. The switch is built without a
    // label of its own, so the workspace's title is given to it as accessible name; otherwise a
    // screen reader would meet a nameless switch.
    void update(const ui::ShownName& title, bool on, std::function<void(bool)> flip)
    {
        m_title->setFullText(title.text);
        ui::showNameWarning(m_titleWarning, title.warning);
        m_toggle->setAccessibleName(title.text);
        m_toggle->setOn(on);
        m_toggle->setToggleHandler(std::move(flip));
    }

private:
    ui::ElidedLabel* m_title;
    QLabel* m_titleWarning;
    ui::ToggleSwitch* m_toggle;
};

class CredentialRow final : public QWidget
{
public:
    // Builds the row without its status pill and without placing the Revoke button. Both join
    // m_row in the first update, because the pill needs the credential's state and has to stand
    // between the texts and the button.
    CredentialRow()
        : m_name(new ui::ElidedLabel(Qt::ElideRight)),
          m_detail(new ui::ElidedLabel(Qt::ElideMiddle)),
          m_revoke(new QPushButton(QStringLiteral("Revoke")))
    {
        auto* divider = new QFrame;
        divider->setFrameShape(QFrame::HLine);
        divider->setFrameShadow(QFrame::Plain);
        ui::setTextColor(divider, ui::SemanticColor::separator);
        m_name->setObjectName(QStringLiteral("credentialName"));
        m_detail->setObjectName(QStringLiteral("credentialDetail"));
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(ui::textStyleFont(ui::TextStyle::caption, font()).pointSizeF());
        m_detail->setFont(mono);
        ui::setTextColor(m_detail, ui::SemanticColor::secondary);
        m_revoke->setObjectName(QStringLiteral("revoke"));
        ui::setTextColor(m_revoke, ui::SemanticColor::red);
        // Reads m_onRevoke at the click, so the connection made once here follows whatever the
        // last update stored.
        connect(m_revoke, &QPushButton::clicked, this, [this] {
            if (m_onRevoke) {
                m_onRevoke();
            }
        });
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        m_nameWarning = ui::nameWarningLabel(QStringLiteral("credentialNameWarning"));
        texts->addWidget(m_name);
        texts->addWidget(m_nameWarning);
        texts->addWidget(m_detail);
        m_row = new QHBoxLayout;
        m_row->addLayout(texts, 1);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        column->addWidget(divider);
        column->addLayout(m_row);
    }

    // Fills the row for one credential. A revoked credential stays listed with the word "revoked"
    // and loses its button, while an active one keeps it.
    void update(const core_client::HumanCredential& credential, const ui::ShownName& name,
                std::function<void()> revoke)
    {
        m_name->setFullText(name.text);
        ui::showNameWarning(m_nameWarning, name.warning);
        // Shows the stored token prefix, an ellipsis and the creation time. The line is elided in
        // the middle, so a narrow row still shows the start of the prefix and the end of the time.
        m_detail->setFullText(ui::visibleText(QString::fromStdString(credential.tokenPrefix)) +
                              QStringLiteral("\u2026 \u00b7 created ") +
                              ui::formattedTimestamp(credential.createdAt));
        const bool revoked = credential.revokedAt.has_value();
        const QString word = revoked ? QStringLiteral("revoked") : QStringLiteral("active");
        // The pill gets its word when it is built, so a changed word means a new pill; an
        // unchanged word keeps the old one. Index 1 is the place right after the texts. When
        // "active" turns into "revoked", deleting the old pill takes it out of the layout, and the
        // new one lands in the same spot.
        if (!m_pill || m_pill->text() != word) {
            delete m_pill;
            m_pill = new ui::StatusPill(word, ui::StatusWording::asGiven);
            m_pill->setObjectName(QStringLiteral("credentialStatus"));
            m_row->insertWidget(1, m_pill, 0, Qt::AlignVCenter);
        }
        // True only in the first update. The button must join the row before setVisible below,
        // since a widget without a parent would open as a window of its own.
        if (m_row->indexOf(m_revoke) < 0) {
            m_row->addWidget(m_revoke, 0, Qt::AlignVCenter);
        }
        m_revoke->setVisible(!revoked);
        m_revoke->setAccessibleName(QStringLiteral("Revoke ") + name.text);
        m_onRevoke = std::move(revoke);
    }

private:
    ui::ElidedLabel* m_name;
    QLabel* m_nameWarning = nullptr;
    ui::ElidedLabel* m_detail;
    QPushButton* m_revoke;
    QHBoxLayout* m_row;
    QPointer<ui::StatusPill> m_pill;
    std::function<void()> m_onRevoke;
};

} // namespace

// Gives the workspace ids to send when the form is saved. A stored operator with workspaces a and
// b yields both, whatever role the form holds. A stored admin saved as viewer yields an empty
// list, so the former admin starts with no workspace until some are selected. An admin who stays
// admin keeps the stored ids. Without a stored profile the list is empty.
QStringList humanProfileSaveWorkspaces(const core_client::HumanProfile* stored,
                                       const QString& formRole)
{
    QStringList ids;
    if (!stored || (stored->role == "admin" && formRole != adminRole)) {
        return ids;
    }
    for (const std::string& id : stored->workspaceIds) {
        ids.append(QString::fromStdString(id));
    }
    return ids;
}

// Builds the whole page first and fills it last. load sets the name field, whose textChanged
// handler runs updateButtons, so the buttons and fields it touches must exist by then.
HumanProfilesView::HumanProfilesView(const ui::PageContext& context, QWidget* parent)
    : QWidget(parent), m_model(context.model), m_navigate(context.navigate),
      m_newProfile(new QPushButton(QStringLiteral("New Human Profile"))),
      m_formHeading(humanHeadline(QString())),
      m_creatingCaption(humanCaption(
          QStringLiteral("Create a person or device identity for Mobile API access."))),
      m_pickerRow(new QWidget), m_picker(new QComboBox), m_name(new QLineEdit),
      m_rolePicker(new QComboBox), m_cancel(new QPushButton(QStringLiteral("Cancel"))),
      m_submit(new QPushButton), m_workspaces(new ui::KeyedCardList),
      m_credentialName(new QLineEdit),
      m_createCredential(new QPushButton(QStringLiteral("Create"))),
      m_noCredentials(humanCaption(QStringLiteral("No mobile credentials for this profile."))),
      m_credentials(new ui::KeyedCardList)
{
    // Header actions.
    auto* configureMobile = new QPushButton(QStringLiteral("Configure Mobile API"));
    configureMobile->setObjectName(QStringLiteral("configureMobileAPI"));
    configureMobile->setIcon(symbolIcon(u"iphone", configureMobile));
    // The page may be given no navigation function, in which case the button does nothing.
    connect(configureMobile, &QPushButton::clicked, this, [this] {
        if (m_navigate) {
            m_navigate(ui::AppDestination::networkMobile);
        }
    });
    m_newProfile->setObjectName(QStringLiteral("newHumanProfile"));
    m_newProfile->setIcon(symbolIcon(u"plus", m_newProfile));
    // beginCreating changes the form's state only; refresh then hides the picker and the cards
    // that need a stored profile, and changes the button texts.
    connect(m_newProfile, &QPushButton::clicked, this, [this] {
        beginCreating();
        refresh();
    });
    auto* actions = new QWidget;
    auto* actionsRow = new QHBoxLayout(actions);
    actionsRow->setContentsMargins(0, 0, 0, 0);
    actionsRow->addWidget(configureMobile);
    actionsRow->addWidget(m_newProfile);

    // Information card.
    auto* infoBody = new QWidget;
    auto* infoColumn = humanCardColumn(infoBody);
    infoColumn->addWidget(
        symbolTitle(u"iphone.and.arrow.forward", QStringLiteral("Remote human access")));
    infoColumn->addWidget(humanCaption(QStringLiteral(
        "These profiles apply to mobile and API clients. They do not limit the local native "
        "desktop owner. Mobile admins can perform all current operational actions, but global "
        "connector, profile, grant, and network configuration remains local to this computer.")));
    auto* infoCard = new ui::ContentCard(infoBody);
    infoCard->setObjectName(QStringLiteral("infoCard"));

    // The iOS app card.
    auto* appBody = new QWidget;
    auto* appColumn = humanCardColumn(appBody);
    auto* appRow = new QHBoxLayout;
    appRow->addWidget(symbolTitle(u"iphone", QStringLiteral("Quorvel for iOS")), 1);
    appRow->addWidget(new AccentBadge(QStringLiteral("TestFlight")), 0, Qt::AlignVCenter);
    appColumn->addLayout(appRow);
    appColumn->addWidget(humanCaption(QStringLiteral(
        "The iOS app is currently distributed through TestFlight for testing. If you're "
        "interested in early testing, please reach out to us. We're aiming for a public release "
        "in the coming weeks.")));
    auto* appCard = new ui::ContentCard(appBody);
    appCard->setObjectName(QStringLiteral("iosAppCard"));

    // Profile form card. Quitting asks while the form or a new credential's name holds typed
    // changes.
    ui::CloseGuard::watchEditor(this, [this] { return hasEdits(); });
    m_formHeading->setObjectName(QStringLiteral("formHeading"));
    m_picker->setObjectName(QStringLiteral("humanProfilePicker"));
    m_picker->setAccessibleName(QStringLiteral("Human profile"));
    // activated is sent for the user's choices, not for setCurrentIndex calls, so refresh can move
    // the selection without ending up here.
    connect(m_picker, &QComboBox::activated, this, [this](int index) {
        const QString chosen = m_picker->itemData(index).toString();
        // Choosing the profile already shown is no change: its unsaved edits stay.
        if (chosen == effectiveID()) {
            return;
        }
        // Set before load, which fills the form from the profile m_selectedID names. Choosing
        // another profile therefore replaces the name and role typed for the previous one.
        m_selectedID = chosen;
        if (!m_isCreating) {
            load();
        }
        refresh();
    });
    auto* pickerForm = new QFormLayout(m_pickerRow);
    pickerForm->setContentsMargins(0, 0, 0, 0);
    pickerForm->addRow(QStringLiteral("Human profile"), m_picker);
    m_pickerWarning = ui::nameWarningLabel(QStringLiteral("humanProfileNameWarning"));
    pickerForm->addRow(QString(), m_pickerWarning);
    m_name->setObjectName(QStringLiteral("humanProfileName"));
    m_name->setAccessibleName(QStringLiteral("Name"));
    // setText sends this signal too, so the buttons also follow a name that load or beginCreating
    // puts in.
    connect(m_name, &QLineEdit::textChanged, this, [this] { updateButtons(); });
    m_rolePicker->setObjectName(QStringLiteral("humanProfileRole"));
    m_rolePicker->setAccessibleName(QStringLiteral("Role"));
    m_rolePicker->addItem(QStringLiteral("Admin"), adminRole);
    m_rolePicker->addItem(QStringLiteral("Operator"), QStringLiteral("operator"));
    m_rolePicker->addItem(QStringLiteral("Viewer"), QStringLiteral("viewer"));
    // The choice stays in the form until it is saved. The refresh is still needed, because the
    // workspaces card is hidden for the admin role and shown for the others.
    connect(m_rolePicker, &QComboBox::activated, this, [this](int index) {
        m_role = m_rolePicker->itemData(index).toString();
        refresh();
    });
    auto* fields = new QFormLayout;
    fields->addRow(QStringLiteral("Name"), m_name);
    fields->addRow(QStringLiteral("Role"), m_rolePicker);
    m_cancel->setObjectName(QStringLiteral("cancelCreating"));
    connect(m_cancel, &QPushButton::clicked, this, [this] { cancel(); });
    m_submit->setObjectName(QStringLiteral("submitProfile"));
    m_submit->setDefault(true);
    connect(m_submit, &QPushButton::clicked, this, [this] { submit(); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_submit);
    auto* formBody = new QWidget;
    // The form takes no input while it is saved: what would be typed meanwhile is replaced by
    // the saved profile, and a second Create would make a second profile.
    m_formHold = new ui::InputHold(formBody);
    auto* formColumn = humanCardColumn(formBody);
    formColumn->addWidget(m_formHeading);
    formColumn->addWidget(m_creatingCaption);
    formColumn->addWidget(m_pickerRow);
    formColumn->addLayout(fields);
    formColumn->addWidget(m_formHold->note());
    formColumn->addLayout(buttons);
    auto* formCard = new ui::ContentCard(formBody);
    formCard->setObjectName(QStringLiteral("profileFormCard"));

    // Visible workspaces card.
    auto* workspacesBody = new QWidget;
    auto* workspacesColumn = humanCardColumn(workspacesBody);
    workspacesColumn->addWidget(humanHeadline(QStringLiteral("Visible Workspaces")));
    workspacesColumn->addWidget(
        humanCaption(QStringLiteral("Operators and viewers can only access the selected "
                                    "workspaces.")));
    // Empty here; showWorkspaceHint picks the text and decides whether it is shown.
    m_noWorkspaceHint = humanCaption(QString());
    m_noWorkspaceHint->setObjectName(QStringLiteral("noWorkspaceHint"));
    ui::setTextColor(m_noWorkspaceHint, ui::SemanticColor::orange);
    workspacesColumn->addWidget(m_noWorkspaceHint);
    m_workspaces->setSpacing(2);
    workspacesColumn->addWidget(m_workspaces);
    m_workspacesCard = new ui::ContentCard(workspacesBody);
    m_workspacesCard->setObjectName(QStringLiteral("workspacesCard"));

    // Mobile credentials card.
    auto* credentialsBody = new QWidget;
    auto* credentialsColumn = humanCardColumn(credentialsBody);
    credentialsColumn->addWidget(humanHeadline(QStringLiteral("Mobile Credentials")));
    credentialsColumn->addWidget(
        humanCaption(QStringLiteral("Issue revocable credentials for mobile and API clients.")));
    m_credentialName->setObjectName(QStringLiteral("credentialNameField"));
    m_credentialName->setPlaceholderText(QStringLiteral("Credential name"));
    m_credentialName->setAccessibleName(QStringLiteral("Credential name"));
    connect(m_credentialName, &QLineEdit::textChanged, this, [this] { updateButtons(); });
    // Return in the field doesn't pass through the button, so the button's state is asked first.
    // That keeps an empty name from being sent this way.
    connect(m_credentialName, &QLineEdit::returnPressed, this, [this] {
        if (m_createCredential->isEnabled()) {
            createCredential();
        }
    });
    m_createCredential->setObjectName(QStringLiteral("createCredential"));
    connect(m_createCredential, &QPushButton::clicked, this, [this] { createCredential(); });
    auto* credentialBox = new QWidget;
    credentialBox->setObjectName(QStringLiteral("createCredentialRow"));
    // A hold of its own, apart from the form's: creating a credential doesn't lock the profile
    // form, and saving the form doesn't lock this row.
    m_credentialHold = new ui::InputHold(credentialBox);
    auto* credentialColumn = new QVBoxLayout(credentialBox);
    credentialColumn->setContentsMargins(0, 0, 0, 0);
    auto* credentialRow = new QHBoxLayout;
    credentialRow->addWidget(m_credentialName, 1);
    credentialRow->addWidget(m_createCredential);
    credentialColumn->addLayout(credentialRow);
    credentialColumn->addWidget(m_credentialHold->note());
    credentialsColumn->addWidget(credentialBox);
    m_noCredentials->setObjectName(QStringLiteral("noCredentials"));
    credentialsColumn->addWidget(m_noCredentials);
    m_credentials->setSpacing(8);
    credentialsColumn->addWidget(m_credentials);
    m_credentialsCard = new ui::ContentCard(credentialsBody);
    m_credentialsCard->setObjectName(QStringLiteral("credentialsCard"));

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 0, 24, 24);
    column->setSpacing(16);
    column->addWidget(infoCard);
    column->addWidget(appCard);
    column->addWidget(formCard);
    column->addWidget(m_workspacesCard);
    column->addWidget(m_credentialsCard);
    column->addStretch(1);

    auto* page = new ui::Page(
        context.model,
        ui::Page::Options{QStringLiteral("Human Profiles"),
                          QStringLiteral("Control who can use the Mobile API and which workspaces "
                                         "they can see"),
                          false, actions, body, ui::Page::Body::verticalScroll});
    ui::hostPage(this, page);

    if (m_model) {
        // Flips that the new snapshot already shows are dropped first, so that the hint which
        // refresh updates is worked out from the ones still open. load isn't called here, since it
        // would overwrite what is being typed.
        connect(m_model, &AppModel::stateChanged, this, [this] {
            dropShownFlips();
            refresh();
        });
    }
    // load settles between creating and editing and fills the form; refresh then shows the
    // outcome. With no profile stored, the page opens in creating mode.
    load();
    refresh();
}

// The id the page works on: the chosen one, else the first profile in the snapshot, else an empty
// string. A chosen id is returned without checking that it still exists, so callers that need the
// record go through profile.
QString HumanProfilesView::effectiveID() const
{
    if (!m_selectedID.isEmpty()) {
        return m_selectedID;
    }
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    if (state && !state->humanProfiles.empty()) {
        return QString::fromStdString(state->humanProfiles.front().id);
    }
    return QString();
}

// Returns a copy, so the result stays valid after the snapshot is let go. It is empty when there
// is no state or when the effective id names no profile, for example after that profile was
// removed.
std::optional<core_client::HumanProfile> HumanProfilesView::profile() const
{
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    if (!state) {
        return std::nullopt;
    }
    const std::string id = effectiveID().toStdString();
    auto found = std::find_if(state->humanProfiles.begin(), state->humanProfiles.end(),
                              [&](const core_client::HumanProfile& p) { return p.id == id; });
    if (found == state->humanProfiles.end()) {
        return std::nullopt;
    }
    return *found;
}

// Fills name and role from the stored profile and drops whatever was typed. While creating it does
// nothing, so callers that want to leave that mode clear m_isCreating first.
void HumanProfilesView::load()
{
    if (m_isCreating) {
        return;
    }
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    const std::vector<core_client::HumanProfile> none;
    const auto& profiles = state ? state->humanProfiles : none;
    const std::string selected = m_selectedID.toStdString();
    // An empty choice, or one whose profile is gone, moves to the first profile. With p1 and p2
    // stored and p3 chosen, p1 is selected; with none stored, the id becomes empty.
    if (m_selectedID.isEmpty() ||
        std::none_of(profiles.begin(), profiles.end(),
                     [&](const core_client::HumanProfile& p) { return p.id == selected; })) {
        m_selectedID = profiles.empty() ? QString() : QString::fromStdString(profiles.front().id);
    }
    const std::optional<core_client::HumanProfile> stored = profile();
    if (!stored) {
        // Nothing to edit, so the form turns to creating. cancel calls load as well, and would end
        // up here again if no profile were stored.
        beginCreating();
        return;
    }
    m_name->setText(QString::fromStdString(stored->name));
    m_role = QString::fromStdString(stored->role);
}

// Tells the close guard whether typed text would be lost. A credential name counts in either mode.
// While creating, the name alone counts and the role doesn't, as it starts from a preset. While
// editing, name and role are compared with the stored profile, so typing a change and undoing it
// is no edit.
bool HumanProfilesView::hasEdits() const
{
    if (!m_credentialName->text().isEmpty()) {
        return true;
    }
    if (m_isCreating) {
        return !m_name->text().isEmpty();
    }
    const std::optional<core_client::HumanProfile> stored = profile();
    return stored && (m_name->text() != QString::fromStdString(stored->name) ||
                      m_role != QString::fromStdString(stored->role));
}

// Touches form state only; the caller runs refresh to show it. m_selectedID is kept, so cancel can
// return to the profile shown before.
void HumanProfilesView::beginCreating()
{
    m_isCreating = true;
    m_name->clear();
    m_role = QStringLiteral("viewer");
}

// m_isCreating must be cleared before load, which returns at once while it is set.
void HumanProfilesView::cancel()
{
    m_isCreating = false;
    load();
    refresh();
}

// Creates or saves, depending on m_isCreating. The hold is taken before the task starts and
// released when it ends, and the test at the top turns away a second submit in between.
void HumanProfilesView::submit()
{
    if (!m_model || m_formHold->isHeld()) {
        return;
    }
    // The form as it stands now, before the operation waits for the lock.
    const QString name = m_name->text();
    const QString role = m_role;
    m_formHold->setHeld(true);
    if (m_isCreating) {
        // The empty list means a new profile starts with no workspace; for an operator or viewer
        // the hint in the workspaces card then says so.
        ui::startTask(this, m_model->createHumanProfile(name, role, {}),
                      [this](std::optional<core_client::HumanProfile> created) {
                          m_formHold->setHeld(false);
                          // Nothing was created: the form stays in creating mode with the typed
                          // name and can be sent again.
                          if (!created) {
                              return;
                          }
                          // The new id and the end of creating mode are set before load, which
                          // reads both: it returns early while creating and picks the profile by
                          // m_selectedID.
                          m_selectedID = QString::fromStdString(created->id);
                          m_isCreating = false;
                          load();
                          refresh();
                      });
        return;
    }
    const std::optional<core_client::HumanProfile> stored = profile();
    // Flips still under way are laid over the list, or this save would undo them. With a stored
    // and b just switched on, the save sends a and b, although the snapshot still lists a alone.
    const QStringList workspaces = withPendingFlips(
        effectiveID(), humanProfileSaveWorkspaces(stored ? &*stored : nullptr, role));
    ui::startTask(this, m_model->updateHumanProfile(effectiveID(), name, role, workspaces),
                  [this] { m_formHold->setHeld(false); });
}

// The model takes a whole list of workspaces, not a single change, so the list is worked out from
// the stored one plus the flips still open. Two quick flips therefore add up: with a stored,
// switching on b sends a and b, and switching on c right after sends a, b and c, even if the
// snapshot hasn't moved.
void HumanProfilesView::flipWorkspace(const QString& workspaceID, bool on)
{
    if (!m_model) {
        return;
    }
    const std::optional<core_client::HumanProfile> stored = profile();
    QStringList base;
    if (stored) {
        for (const std::string& id : stored->workspaceIds) {
            base.append(QString::fromStdString(id));
        }
    }
    // Numbers each flip so that its end can be told from that of a later one. If b is switched on
    // as flip 1 and off as flip 2, the second replaces the entry; when task 1 ends it finds number
    // 2 and leaves it in place.
    const std::uint64_t number = ++m_lastFlip;
    const QString profileID = effectiveID();
    const std::pair<QString, QString> key{profileID, workspaceID};
    // Recorded before the list is computed, so that the list includes this flip. A later flip of
    // the same workspace for the same profile replaces the entry.
    m_pendingFlips[key] = PendingFlip{on, number};
    const QStringList workspaces = withPendingFlips(profileID, base);
    // The hint counts pending flips, so it reacts at once and doesn't wait for the model. It is
    // worked out again when the task ends, as a refused flip may bring it back.
    showWorkspaceHint();
    ui::startTask(this, m_model->updateHumanProfile(profileID, m_name->text(), m_role, workspaces),
                  [this, key, number] {
                      // Shown by now, or refused: either way the stored list is the truth again.
                      auto found = m_pendingFlips.find(key);
                      if (found != m_pendingFlips.end() && found->second.number == number) {
                          m_pendingFlips.erase(found);
                      }
                      showWorkspaceHint();
                  });
}

// Lays the open flips of one profile over a list. With a and b given, a switched off and c
// switched on, the result is b and c. Flips of other profiles are passed over. The list is taken
// by value, so the caller's own stays unchanged.
QStringList HumanProfilesView::withPendingFlips(const QString& profileID,
                                                QStringList workspaceIDs) const
{
    for (const auto& [key, flip] : m_pendingFlips) {
        const auto& [flipProfileID, id] = key;
        if (flipProfileID != profileID) {
            continue;
        }
        // An id already in the list isn't added twice, so a flip that the snapshot shows but that
        // hasn't been dropped yet does no harm.
        if (flip.on && !workspaceIDs.contains(id)) {
            workspaceIDs.append(id);
        } else if (!flip.on) {
            workspaceIDs.removeAll(id);
        }
    }
    return workspaceIDs;
}

// Forgets the flips the snapshot agrees with. One left in place would go on overriding the stored
// list, even if that list were later changed elsewhere. Flips the snapshot doesn't show yet stay
// until a later state or the end of their task.
void HumanProfilesView::dropShownFlips()
{
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    for (auto it = m_pendingFlips.begin(); it != m_pendingFlips.end();) {
        const std::string profileID = it->first.first.toStdString();
        const std::string workspaceID = it->first.second.toStdString();
        const core_client::HumanProfile* stored = nullptr;
        if (state) {
            for (const core_client::HumanProfile& candidate : state->humanProfiles) {
                if (candidate.id == profileID) {
                    stored = &candidate;
                }
            }
        }
        // Compares whether the workspace is listed with what was asked. An "off" flip counts as
        // shown when the id is absent, an "on" flip when it is present. If the profile isn't in
        // the snapshot, nothing counts as shown.
        const bool shown =
            stored && (std::find(stored->workspaceIds.begin(), stored->workspaceIds.end(),
                                 workspaceID) != stored->workspaceIds.end()) == it->second.on;
        // erase returns the next entry, so the loop goes on without touching the erased one.
        it = shown ? m_pendingFlips.erase(it) : std::next(it);
    }
}

// Issues a credential for the profile being shown. The row is held while the task runs, so a
// second click or Return sends no second request. The field is cleared at the end, after which
// hasEdits no longer counts it.
void HumanProfilesView::createCredential()
{
    if (!m_model || m_credentialHold->isHeld()) {
        return;
    }
    m_credentialHold->setHeld(true);
    ui::startTask(this, m_model->createHumanCredential(effectiveID(), m_credentialName->text()),
                  [this] {
                      m_credentialHold->setHeld(false);
                      m_credentialName->clear();
                  });
}

// Redraws the page from one snapshot and the form's state. It doesn't write the name field, so it
// can run while someone types. The sections of the page are handled in turn: form, workspaces,
// credentials.
void HumanProfilesView::refresh()
{
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    const std::vector<core_client::HumanProfile> noProfiles;
    const auto& profiles = state ? state->humanProfiles : noProfiles;
    const QString effective = effectiveID();

    m_formHeading->setText(m_isCreating ? QStringLiteral("New Human Profile")
                                        : QStringLiteral("Profile"));
    m_creatingCaption->setVisible(m_isCreating);
    m_pickerRow->setVisible(!m_isCreating);
    {
        // Rebuilding the entries must not read as a choice.
        const QSignalBlocker blocker(m_picker);
        m_picker->clear();
        QStringList ids;
        const std::vector<ui::ShownName> names =
            state ? ui::shownRecordNames(*state, ui::NamedRecord::humanProfile, &ids)
                  : std::vector<ui::ShownName>();
        // ids and names run in parallel. Each entry shows the display name but carries the id, so
        // the activated handler still gets the right profile when two people have similar names.
        for (qsizetype index = 0; index < ids.size(); ++index) {
            m_picker->addItem(names.at(static_cast<std::size_t>(index)).text, ids.at(index));
        }
        // findData gives -1 for an id that isn't listed, and the box then shows no entry. The
        // warning below is cleared in the same case.
        m_picker->setCurrentIndex(m_picker->findData(effective));
        const qsizetype chosen = ids.indexOf(effective);
        ui::showNameWarning(m_pickerWarning,
                            chosen >= 0 ? names.at(static_cast<std::size_t>(chosen)).warning
                                        : std::nullopt);
    }
    {
        const QSignalBlocker blocker(m_rolePicker);
        // An unknown stored role matches no entry and shows none.
        m_rolePicker->setCurrentIndex(m_rolePicker->findData(m_role));
    }
    // With no stored profile there is nothing to go back to, so Cancel is offered only when at
    // least one exists.
    m_cancel->setVisible(m_isCreating && !profiles.empty());
    m_submit->setText(m_isCreating ? QStringLiteral("Create") : QStringLiteral("Save"));
    m_newProfile->setEnabled(!m_isCreating);
    updateButtons();

    const std::optional<core_client::HumanProfile> stored = profile();
    // Workspaces and credentials belong to a stored profile, so both cards need one to be chosen
    // and the form not to be creating.
    const bool editing = !m_isCreating && !effective.isEmpty();
    // Goes by the role in the form, not the stored one, so picking Operator for an admin shows the
    // card before the save.
    m_workspacesCard->setVisible(editing && m_role != adminRole);
    m_credentialsCard->setVisible(editing);
    showWorkspaceHint();

    const std::vector<core_client::Workspace> noWorkspaces;
    // While creating, this list and the ids below are both empty, so the sync drops the rows of
    // the profile shown before.
    const auto& workspaces = editing && state ? state->workspaces : noWorkspaces;
    QStringList workspaceIDs;
    const std::vector<ui::ShownName> workspaceTitles =
        editing && state ? ui::shownRecordNames(*state, ui::NamedRecord::workspace, &workspaceIDs)
                         : std::vector<ui::ShownName>();
    m_workspaces->sync(
        workspaceIDs, [](int) -> QWidget* { return new WorkspaceSwitchRow; },
        [&](QWidget* row, int index) {
            // The row's index is used for both lists, so workspaceIDs must have the order of
            // state->workspaces.
            const core_client::Workspace& workspace = workspaces[static_cast<std::size_t>(index)];
            const QString id = QString::fromStdString(workspace.id);
            row->setObjectName(QStringLiteral("workspace.") + id);
            const bool on =
                stored && std::find(stored->workspaceIds.begin(), stored->workspaceIds.end(),
                                    workspace.id) != stored->workspaceIds.end();
            // The handler takes a copy of the id, because the row keeps it after this callback's
            // references have ended.
            static_cast<WorkspaceSwitchRow*>(row)->update(
                workspaceTitles.at(static_cast<std::size_t>(index)), on,
                [this, id](bool flipped) { flipWorkspace(id, flipped); });
        });

    // Points into the snapshot held by state, so these pointers are good for this call only. The
    // revoke handlers below copy the id and name for that reason.
    std::vector<const core_client::HumanCredential*> credentials;
    QStringList credentialIDs;
    QStringList credentialNames;
    if (editing && state) {
        const std::string id = effective.toStdString();
        for (const core_client::HumanCredential& credential : state->humanCredentials) {
            if (credential.humanProfileId == id) {
                credentials.push_back(&credential);
                credentialIDs.append(QString::fromStdString(credential.id));
                credentialNames.append(ui::fromOutsideUtf8(credential.name));
            }
        }
    }
    // A person's credentials, each name shown beside the others of the person.
    const std::vector<ui::ShownName> shownCredentials =
        ui::shownNames(credentialNames, credentialIDs);
    m_noCredentials->setVisible(credentials.empty());
    QPointer<AppModel> model = m_model;
    m_credentials->sync(
        credentialIDs, [](int) -> QWidget* { return new CredentialRow; },
        [&](QWidget* row, int index) {
            const core_client::HumanCredential& credential =
                *credentials[static_cast<std::size_t>(index)];
            const QString id = QString::fromStdString(credential.id);
            row->setObjectName(QStringLiteral("credential.") + id);
            // The row may hold the revoke handler longer than the view lives, so the view is
            // reached through a QPointer. The answer to the question tests the model again, as it
            // can come much later.
            QPointer<QWidget> self = this;
            const QString name = QString::fromStdString(credential.name);
            static_cast<CredentialRow*>(row)->update(
                credential, shownCredentials.at(static_cast<std::size_t>(index)),
                [self, model, id, name] {
                    if (!self || !model) {
                        return;
                    }
                    confirmCredentialRevoke(
                        self->window(), name,
                        QStringLiteral("A mobile or API client that uses this credential loses "
                                       "access at once."),
                        [model, id] {
                            if (model) {
                                ui::startTask(model->revokeHumanCredential(id));
                            }
                        });
                });
        });
}

// Kept apart from refresh because flips change its answer between two snapshots. flipWorkspace
// calls it when a flip starts and when it ends.
void HumanProfilesView::showWorkspaceHint()
{
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    const std::optional<core_client::HumanProfile> stored = profile();
    const QString effective = effectiveID();
    // A profile that sees no workspace sees nothing at all: the owner is told, and how to fix it.
    const bool noneToSee = !state || state->workspaces.empty();
    QStringList storedWorkspaces;
    if (stored) {
        for (const std::string& id : stored->workspaceIds) {
            storedWorkspaces.append(QString::fromStdString(id));
        }
    }
    // Needs a stored profile, so nothing is shown while there is none. Pending flips count: with
    // an empty stored list, switching on one workspace hides the hint at once, and switching off
    // the last one shows it.
    const bool seesNone = stored && withPendingFlips(effective, storedWorkspaces).isEmpty();
    // Two texts, since the remedy differs: with no workspace in the state there is nothing to
    // select, so the owner is sent to create one first.
    m_noWorkspaceHint->setText(
        noneToSee ? QStringLiteral("There are no workspaces yet, so this profile sees nothing. "
                                   "Create one on the Workspaces page, then select it here.")
                  : QStringLiteral("This profile sees no workspace, so it sees nothing. Select "
                                   "the workspaces it may see."));
    m_noWorkspaceHint->setVisible(seesNone);
}

// Runs at each keystroke in either name field and at the end of the form part of refresh. It looks
// at the texts alone; whether a task is running is up to the holds.
void HumanProfilesView::updateButtons()
{
    // Not trimmed: a name of blanks is sent as typed.
    m_submit->setEnabled(!m_name->text().isEmpty());
    m_createCredential->setEnabled(!m_credentialName->text().isEmpty());
}

} // namespace quorvel::app::access
