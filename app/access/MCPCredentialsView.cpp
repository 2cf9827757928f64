/*
 * Shows the selected profile's credentials as cards and lets the owner issue and revoke them.
 * refresh() turns the model's state into what is visible: it runs once at the end of construction,
 * on two model signals and when the hide box is toggled, and it chooses between the card list and
 * the cards that explain an empty one. create() and a card's Revoke only start model operations
 * and do not edit the list themselves. Each card gets its credential, shown name and revoke
 * handler through update(), so it has nothing to show before that call.
 */
#include "app/access/MCPCredentialsView.h"

#include <functional>
#include <optional>

#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/access/AccessPageParts.h"
#include "app/model/AppModel.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/ContentCard.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/EmptyState.h"
#include "app/ui/InputHold.h"
#include "app/ui/KeyedCardList.h"
#include "app/ui/OutsideText.h"
#include "app/ui/Page.h"
#include "app/ui/PlainText.h"
#include "app/ui/StatusPill.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "app/ui/WrappingLabel.h"

namespace quorvel::app::access {

namespace {

// One credential: name, prefix and creation date, the status pill and, while active, "Revoke".
class CredentialCard final : public ui::ContentCard
{
public:
    // The base takes a bare widget as its content, and the row layout made below is installed on
    // it through content(). Labels, pills and the button are made without a parent; adding them to
    // the layouts gives them one, which then owns them.
    CredentialCard() : ui::ContentCard(new QWidget)
    {
        // The owner's name for it may have no spaces: it wraps anywhere.
        m_name = new ui::WrappingLabel;
        m_name->setObjectName(QStringLiteral("credentialName"));
        m_nameWarning = ui::nameWarningLabel(QStringLiteral("credentialNameWarning"));
        m_details = ui::plainLabel(QString());
        m_details->setObjectName(QStringLiteral("credentialDetails"));
        m_details->setWordWrap(true);
        // Only the point size comes from the caption style. The family stays the system's
        // fixed-width one, so prefixes of equal length take equal room from card to card.
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(ui::textStyleFont(ui::TextStyle::caption, font()).pointSizeF());
        m_details->setFont(mono);
        ui::setTextColor(m_details, ui::SemanticColor::secondary);
        m_active = new ui::StatusPill(QStringLiteral("active"), ui::StatusWording::asGiven);
        m_active->setObjectName(QStringLiteral("activePill"));
        m_revoked = new ui::StatusPill(QStringLiteral("revoked"), ui::StatusWording::asGiven);
        m_revoked->setObjectName(QStringLiteral("revokedPill"));
        m_revoke = new QPushButton(QStringLiteral("Revoke"));
        m_revoke->setObjectName(QStringLiteral("revoke"));
        ui::setTextColor(m_revoke, ui::SemanticColor::red);
        // Connected once, with the handler looked up at each click, so update() can swap it
        // without piling up connections. The test covers a card that has not had update() yet.
        connect(m_revoke, &QPushButton::clicked, this, [this] {
            if (m_onRevoke) {
                m_onRevoke();
            }
        });

        auto* text = new QVBoxLayout;
        text->setSpacing(3);
        text->addWidget(m_name);
        text->addWidget(m_nameWarning);
        text->addWidget(m_details);
        auto* row = new QHBoxLayout(content());
        row->setContentsMargins(16, 12, 12, 12);
        row->setSpacing(10);
        row->addLayout(text, 1);
        row->addWidget(m_active, 0, Qt::AlignVCenter);
        row->addWidget(m_revoked, 0, Qt::AlignVCenter);
        row->addWidget(m_revoke, 0, Qt::AlignVCenter);
    }

    // `name`: the credential's name beside the others of the state.
    void update(const core_client::AccessCredential& credential, const ui::ShownName& shown,
                std::function<void()> onRevoke)
    {
        // A card can be updated many times, so everything that depends on the credential is set on
        // each call, hidden parts included. Replacing the handler keeps the button tied to the
        // credential now on show.
        m_onRevoke = std::move(onRevoke);
        const QString& name = shown.text;
        m_name->setText(name);
        ui::showNameWarning(m_nameWarning, shown.warning);
        setAccessibleName(name);
        // The prefix goes through visibleText() before display. A prefix of "abc" gives "abc… ·
        // created " followed by the time.
        m_details->setText(ui::visibleText(QString::fromStdString(credential.tokenPrefix)) +
                           QStringLiteral("\u2026 \u00b7 created ") +
                           ui::formattedTimestamp(credential.createdAt));
        // A revocation time is what marks a credential as revoked. Exactly one of the two pills
        // shows, and Revoke goes with the active one, so a revoked card offers nothing more to do.
        const bool active = !credential.revokedAt.has_value();
        m_active->setVisible(active);
        m_revoked->setVisible(!active);
        m_revoke->setVisible(active);
        // The button reads "Revoke" on each card; adding the name tells a screen reader's user
        // which credential it acts on.
        m_revoke->setAccessibleName(QStringLiteral("Revoke ") + name);
    }

private:
    QLabel* m_name;
    QLabel* m_nameWarning;
    QLabel* m_details;
    ui::StatusPill* m_active;
    ui::StatusPill* m_revoked;
    QPushButton* m_revoke;
    std::function<void()> m_onRevoke;
};

} // namespace

// The final refresh() sets the visibility of the create card, the empty-state cards, the list and
// the hide box, so it has to come after all of them are built.
MCPCredentialsView::MCPCredentialsView(const ui::PageContext& context, QWidget* parent)
    : QWidget(parent), m_model(context.model), m_name(new QLineEdit),
      m_create(new QPushButton(QStringLiteral("Create"))), m_cards(new ui::KeyedCardList)
{
    auto* configure =
        headerButton(QStringLiteral("Configure MCP Access"), QStringLiteral("server.rack"), this);
    configure->setObjectName(QStringLiteral("configureMcpAccess"));
    // navigate is copied into the handler, since the context is only a reference and need not
    // outlive the constructor. With no navigate given, the button does nothing.
    connect(configure, &QPushButton::clicked, this, [navigate = context.navigate] {
        if (navigate) {
            navigate(ui::AppDestination::networkMCP);
        }
    });

    // Quitting asks while a new credential's name is typed and not created.
    ui::CloseGuard::watchEditor(this, [this] { return !m_name->text().isEmpty(); });
    m_name->setObjectName(QStringLiteral("credentialNameField"));
    m_name->setPlaceholderText(QStringLiteral("Credential name"));
    m_name->setAccessibleName(QStringLiteral("Credential name"));
    m_create->setObjectName(QStringLiteral("createCredential"));
    // Runs on typing and also on the clear() after issuing, so Create goes back to disabled by
    // itself. A name of spaces alone trims to nothing and leaves it disabled.
    connect(m_name, &QLineEdit::textChanged, this,
            [this] { m_create->setEnabled(!m_name->text().trimmed().isEmpty()); });
    // The field reports Return whatever its text is, so the button's state is checked here to hold
    // both ways in to one condition.
    connect(m_name, &QLineEdit::returnPressed, this, [this] {
        if (m_create->isEnabled()) {
            create();
        }
    });
    connect(m_create, &QPushButton::clicked, this, [this] { create(); });
    // The field starts empty without having emitted textChanged, so the starting state is set by
    // hand.
    m_create->setEnabled(false);
    auto* createBody = new QWidget;
    // One press, one credential (and one token sheet): the row takes no input until the
    // credential is issued, so nothing typed meanwhile is wiped either.
    m_createHold = new ui::InputHold(createBody);
    auto* createColumn = new QVBoxLayout(createBody);
    createColumn->setContentsMargins(16, 12, 12, 12);
    auto* createRow = new QHBoxLayout;
    createRow->addWidget(m_name, 1);
    createRow->addWidget(m_create);
    createColumn->addLayout(createRow);
    createColumn->addWidget(m_createHold->note());
    m_createCard = new ui::ContentCard(createBody);
    m_createCard->setObjectName(QStringLiteral("createCard"));

    m_noProfileCard = new ui::ContentCard(
        new ui::EmptyState(QStringLiteral("Select an agent profile before issuing credentials"),
                           QStringLiteral("person.crop.circle.badge.questionmark")));
    m_noProfileCard->setObjectName(QStringLiteral("noProfileCard"));
    m_noCredentialsCard = new ui::ContentCard(new ui::EmptyState(
        QStringLiteral("No MCP credentials for this profile"), QStringLiteral("key")));
    m_noCredentialsCard->setObjectName(QStringLiteral("noCredentialsCard"));
    // The profile has credentials, all revoked and hidden: saying it has none would be untrue.
    auto* allRevoked = new ui::EmptyState(
        QStringLiteral("Every MCP credential of this profile is revoked"), QStringLiteral("key"));
    // m_hideRevoked is created a few lines below; the handler reads the member only when pressed,
    // and by then it is set. Unchecking the box emits toggled, which runs refresh() and brings the
    // revoked cards back.
    allRevoked->setAction(QStringLiteral("Show Revoked Credentials"),
                          [this] { m_hideRevoked->setChecked(false); });
    m_allRevokedCard = new ui::ContentCard(allRevoked);
    m_allRevokedCard->setObjectName(QStringLiteral("allRevokedCard"));
    m_cards->setObjectName(QStringLiteral("credentialCards"));
    m_hideRevoked = new QCheckBox(QStringLiteral("&Hide revoked credentials"));
    m_hideRevoked->setObjectName(QStringLiteral("hideRevoked"));
    connect(m_hideRevoked, &QCheckBox::toggled, this, [this] { refresh(); });
    m_cards->setSpacing(10);

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 0, 24, 24);
    column->setSpacing(10);
    // The alternatives share one column and refresh() shows those that apply. Hidden widgets take
    // no room in a Qt layout, so the cards left out leave no gap.
    column->addWidget(m_noProfileCard);
    column->addWidget(m_createCard);
    column->addWidget(m_hideRevoked);
    column->addWidget(m_cards);
    column->addWidget(m_noCredentialsCard);
    column->addWidget(m_allRevokedCard);
    column->addStretch(1);

    auto* page = new ui::Page(
        context.model,
        ui::Page::Options{QStringLiteral("MCP Credentials"),
                          QStringLiteral("Issue revocable, profile-scoped credentials to agents"),
                          true, configure, body, ui::Page::Body::verticalScroll});
    ui::hostPage(this, page);

    // These signals report later changes only, which is why refresh() is also called directly
    // below. Without a model nothing is connected and the page stays on the no-profile card.
    if (m_model) {
        connect(m_model, &AppModel::stateChanged, this, [this] { refresh(); });
        connect(m_model, &AppModel::selectedAccessProfileIDChanged, this, [this] { refresh(); });
    }
    refresh();
}

void MCPCredentialsView::create()
{
    // Read at the press and not kept from the last refresh(), so the credential goes to the
    // profile selected now.
    const std::optional<core_client::AccessProfile> profile =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    // A missing model gives no profile, so past this test m_model is known to be set. A held row
    // means an earlier create has not ended yet.
    if (!profile || m_name->text().trimmed().isEmpty() || m_createHold->isHeld()) {
        return;
    }
    // Sent as typed; the field empties only when the call returns, whatever its outcome.
    m_createHold->setHeld(true);
    // The hold goes on before the task starts, so the release in the callback cannot come first.
    // The profile's id is taken now; selecting another profile meanwhile does not redirect the
    // credential.
    ui::startTask(
        this, m_model->createAccessCredential(QString::fromStdString(profile->id), m_name->text()),
        [this] {
            m_createHold->setHeld(false);
            // Clearing emits textChanged, which disables Create, and it makes the close guard's
            // test false again.
            m_name->clear();
        });
}

void MCPCredentialsView::refresh()
{
    // This snapshot must stay in scope until sync() is done: the vector below holds pointers into
    // its accessCredentials, and the card callback follows them.
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    const std::optional<core_client::AccessProfile> profile =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    m_noProfileCard->setVisible(!profile);
    m_createCard->setVisible(profile.has_value());

    std::vector<const core_client::AccessCredential*> credentials;
    // Tells a list emptied by the checkbox from one with no credentials. With two credentials,
    // both revoked, a checked box leaves the vector empty and this true, so the all-revoked card
    // shows; unchecked, both appear as cards and neither empty card does.
    bool anyHidden = false;
    if (profile && state) {
        for (const core_client::AccessCredential& credential : state->accessCredentials) {
            // Other profiles are passed over before the revoked test, so a revoked credential of
            // theirs cannot set anyHidden.
            if (credential.accessProfileId != profile->id) {
                continue;
            }
            if (m_hideRevoked->isChecked() && credential.revokedAt) {
                anyHidden = true;
            } else {
                credentials.push_back(&credential);
            }
        }
    }
    m_cards->setVisible(profile.has_value());
    m_hideRevoked->setVisible(profile.has_value());
    m_noCredentialsCard->setVisible(profile && credentials.empty() && !anyHidden);
    m_allRevokedCard->setVisible(profile && credentials.empty() && anyHidden);

    // Built in the order of credentials, so the index a callback receives fits both lists.
    QStringList ids;
    for (const core_client::AccessCredential* credential : credentials) {
        ids.append(QString::fromStdString(credential->id));
    }
    // Names are worked out over the whole state, and allIDs gives the id at the same position as
    // each name. These positions are not those of ids: the card at index 0 may belong to the third
    // credential of the state, found at 2.
    QStringList allIDs;
    const std::vector<ui::ShownName> names =
        state ? ui::shownRecordNames(*state, ui::NamedRecord::credential, &allIDs)
              : std::vector<ui::ShownName>();
    QPointer<AppModel> model = m_model;
    // The second callback captures locals by reference, so it is valid only while this call runs.
    // The revoke handler it leaves in the card outlives the call and therefore owns copies.
    m_cards->sync(
        ids, [](int) -> QWidget* { return new CredentialCard; },
        [&](QWidget* card, int index) {
            const core_client::AccessCredential& credential =
                *credentials[static_cast<std::size_t>(index)];
            const QString credentialID = QString::fromStdString(credential.id);
            card->setObjectName(QStringLiteral("credential.") + credentialID);
            // An id that is not among the named ones shows as itself, without a warning, so names
            // is not indexed with -1.
            const qsizetype at = allIDs.indexOf(credentialID);
            const ui::ShownName shown =
                at >= 0 ? names.at(static_cast<std::size_t>(at))
                        : ui::ShownName{ui::visibleName(credentialID), std::nullopt};
            // The page and the model are held through guarded pointers, because either may be gone
            // when the button is pressed. The dialog is given the stored name, not the text shown
            // on the card.
            QPointer<QWidget> self = this;
            const QString name = QString::fromStdString(credential.name);
            static_cast<CredentialCard*>(card)->update(
                credential, shown, [self, model, credentialID, name] {
                    if (!self || !model) {
                        return;
                    }
                    // The confirmed step needs only the model and the id, not the page or the
                    // card. A refresh() while the question is open cannot change which credential
                    // is revoked.
                    confirmCredentialRevoke(
                        self->window(), name,
                        QStringLiteral(
                            "An agent that connects with this token loses access at once."),
                        [model, credentialID] {
                            if (model) {
                                ui::startTask(model->revokeAccessCredential(credentialID));
                            }
                        });
                });
        });
}

} // namespace quorvel::app::access
