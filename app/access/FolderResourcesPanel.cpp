/*
 * Draws a page of folder cards from the model's state snapshot and turns clicks into model tasks.
 * refresh runs at construction and on each state or profile change; it hands the folder ids to a
 * KeyedCardList, and FolderCard::update fills the card of each id. A card decides nothing about
 * the model: it calls back through the Actions that refresh builds, and reads whether it is open
 * from the panel's set of expanded ids. Those callbacks stay in the card after refresh returns, so
 * they hold copied ids and QPointers, not references into the snapshot.
 */
#include "app/access/FolderResourcesPanel.h"

#include <algorithm>
#include <functional>
#include <optional>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/access/InlinePolicyEditor.h"
#include "app/model/AppModel.h"
#include "app/ui/AdaptiveRow.h"
#include "app/ui/Capsule.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/ContentCard.h"
#include "app/ui/DisclosureCard.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/EmptyState.h"
#include "app/ui/FlowLayout.h"
#include "app/ui/KeyedCardList.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/StatusPill.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "app/ui/ToggleSwitch.h"

namespace quorvel::app::access {

namespace {

// Narrower than this, a folder card's pills and controls go below its name.
constexpr int folderCardBreakpoint = 480;

// The folder symbol's blue, next to the theme's fixed orange of writable folders.
const QColor folderBlue(0, 122, 255);

// Exact, case-sensitive match by linear search. It serves both the granted ids (rootIds) and the
// denied ids (deniedRootIds) of a profile, so one folder can be found in both.
bool folderListContains(const std::vector<std::string>& values, const std::string& value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

// A capsule that shows its words exactly as given ("read / write", "read only").
class FolderKindPill final : public ui::Capsule
{
public:
    // The base gets an empty colour first because palette() can be read only once the widget
    // exists; the real fill, the secondary colour at 14 percent opacity, is set right after. The
    // words start empty and come from setText.
    FolderKindPill() : ui::Capsule(QColor()), m_label(ui::plainLabel(QString()))
    {
        const QColor color = ui::semanticColor(ui::SemanticColor::secondary, palette());
        setFill(ui::withOpacity(color, 0.14));
        QFont font = ui::textStyleFont(ui::TextStyle::caption, m_label->font());
        font.setWeight(QFont::Medium);
        m_label->setFont(font);
        ui::setTextColor(m_label, ui::SemanticColor::secondary);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(8, 3, 8, 3);
        layout->addWidget(m_label);
        // Holds the pill at its size hint, so a layout with room to spare doesn't stretch the
        // capsule past its words.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    // The accessible name follows the label, so a screen reader gets the same words that are
    // drawn.
    void setText(const QString& text)
    {
        m_label->setText(text);
        setAccessibleName(text);
    }
    QString text() const { return m_label->text(); }

private:
    QLabel* m_label;
};

// One folder: the summary row and, while open, the policy editor or the hint. The editor is
// kept while the profile and folder it was made for stay; it is made when the card first shows
// it, so a closed card of a granted folder costs nothing.
class FolderCard final : public QWidget
{
public:
    // What the panel lends a card, replaced as a set by each update. isExpanded, setExpanded and
    // remove are tested before they are called; an empty isExpanded reads as closed. flip goes to
    // the switch untested, and it is empty when no profile is selected, which is also when the
    // switch is hidden.
    struct Actions
    {
        std::function<bool()> isExpanded;
        std::function<void(bool)> setExpanded;
        std::function<void(bool)> flip;
        std::function<void()> remove;
    };

    // Builds the widgets once, with no folder in them; update fills them in. The two lambdas given
    // to the DisclosureCard build the summary and the details, so m_accessGroup, m_details and
    // m_detailsLayout stay null until those have run.
    FolderCard()
    {
        m_symbol = new QLabel;
        m_symbol->setObjectName(QStringLiteral("folderSymbol"));
        m_name = new ui::ElidedLabel(Qt::ElideRight);
        m_name->setObjectName(QStringLiteral("folderName"));
        ui::setTextStyle(m_name, ui::TextStyle::headline);
        // Elided in the middle, so a long path still shows both where it starts and the folder it
        // ends in.
        m_path = new ui::ElidedLabel(Qt::ElideMiddle);
        m_path->setObjectName(QStringLiteral("folderPath"));
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // The system's fixed-width font brings its own size; the caption size is put on it so that
        // the path matches the other small text.
        mono.setPointSizeF(ui::textStyleFont(ui::TextStyle::caption, font()).pointSizeF());
        m_path->setFont(mono);
        ui::setTextColor(m_path, ui::SemanticColor::secondary);
        m_kind = new FolderKindPill;
        m_kind->setObjectName(QStringLiteral("folderKind"));
        m_denied = new ui::StatusPill(QStringLiteral("Denied"));
        m_denied->setObjectName(QStringLiteral("deniedPill"));
        m_access = new ui::ToggleSwitch(QStringLiteral("Agent access"));
        m_access->setObjectName(QStringLiteral("agentAccess"));
        m_accessLabel = ui::plainLabel(QStringLiteral("Agent access"));
        ui::setTextStyle(m_accessLabel, ui::TextStyle::caption);
        m_remove = new QToolButton;
        m_remove->setObjectName(QStringLiteral("removeFolder"));
        m_remove->setAutoRaise(true);
        m_remove->setCursor(Qt::PointingHandCursor);
        m_remove->setToolTip(ui::plainToolTip(QStringLiteral("Remove folder")));
        m_remove->setAccessibleName(QStringLiteral("Remove folder"));
        const int iconSize = QFontMetrics(font()).height();
        m_remove->setIcon(QIcon(ui::symbolPixmap(
            u"trash", iconSize, ui::semanticColor(ui::SemanticColor::red, palette()),
            devicePixelRatioF())));
        // Looks m_actions up at the moment of the click, so this one connection serves whichever
        // Actions the last update stored.
        connect(m_remove, &QToolButton::clicked, this, [this] {
            if (m_actions.remove) {
                m_actions.remove();
            }
        });

        m_hint = ui::plainLabel(QStringLiteral(
            "Grant this folder to the selected profile to configure its capabilities."));
        m_hint->setObjectName(QStringLiteral("grantHint"));
        m_hint->setWordWrap(true);
        ui::setTextStyle(m_hint, ui::TextStyle::caption);
        ui::setTextColor(m_hint, ui::SemanticColor::secondary);

        auto makeSummary = [this]() -> QWidget* {
            auto* summary = new QWidget;
            auto* text = new QVBoxLayout;
            text->setSpacing(2);
            text->addWidget(m_name);
            text->addWidget(m_path);
            auto* identity = new QWidget;
            auto* identityRow = new QHBoxLayout(identity);
            identityRow->setContentsMargins(0, 0, 0, 0);
            identityRow->setSpacing(10);
            identityRow->addWidget(m_symbol, 0, Qt::AlignVCenter);
            // Stretch 1 gives the spare width to the two texts, while the symbol beside them keeps
            // its own size.
            identityRow->addLayout(text, 1);
            // In a narrow card the pills and controls go below the name and wrap.
            auto* controls = new QWidget;
            auto* controlFlow = new ui::FlowLayout(controls, 10, 6);
            controlFlow->setContentsMargins(0, 0, 0, 0);
            controlFlow->addWidget(m_kind);
            controlFlow->addWidget(m_denied);
            // The switch and its label stay on one line.
            m_accessGroup = new QWidget;
            auto* accessRow = new QHBoxLayout(m_accessGroup);
            accessRow->setContentsMargins(0, 0, 0, 0);
            accessRow->setSpacing(10);
            accessRow->addWidget(m_access, 0, Qt::AlignVCenter);
            accessRow->addWidget(m_accessLabel, 0, Qt::AlignVCenter);
            controlFlow->addWidget(m_accessGroup);
            controlFlow->addWidget(m_remove);
            auto* row = new ui::AdaptiveRow(folderCardBreakpoint, 10);
            row->addItem(identity, 1, Qt::AlignVCenter);
            row->addItem(controls, 0, Qt::AlignVCenter);
            auto* column = new QVBoxLayout(summary);
            column->setContentsMargins(0, 0, 0, 0);
            column->addWidget(row);
            return summary;
        };
        auto makeDetails = [this]() -> QWidget* {
            m_details = new QWidget;
            m_detailsLayout = new QVBoxLayout(m_details);
            m_detailsLayout->setContentsMargins(0, 0, 0, 0);
            m_detailsLayout->addWidget(m_hint);
            return m_details;
        };
        // The open state lives in the panel: it is read through isExpanded and reported through
        // setExpanded. The new value has to be stored before updateDetails runs, because
        // updateDetails reads it back. In the other order, the first opening would still look
        // closed and no editor would be made.
        ui::DisclosureBinding binding{
            [this] { return m_actions.isExpanded ? m_actions.isExpanded() : false; },
            [this](bool expanded) {
                if (m_actions.setExpanded) {
                    m_actions.setExpanded(expanded);
                }
                updateDetails();
            }};
        m_card = new ui::DisclosureCard(std::move(binding), makeSummary, makeDetails);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_card);
    }

    // Fills the card for one folder and the selected profile, and can be called again on the same
    // card. The members are stored before the widgets change, because the disclosure binding and
    // updateDetails read them. Without a profile, granted and denied are both false and the switch
    // is hidden with its label.
    void update(AppModel* model, const core_client::Root& root,
                const std::optional<core_client::AccessProfile>& profile, Actions actions)
    {
        m_model = model;
        m_root = root;
        m_profile = profile;
        m_actions = std::move(actions);
        // The type "brain" means writable, and any other type is shown as read only. The Add
        // writable button sends the same word, so the two places must change together.
        const bool writable = root.type == "brain";
        const int size = QFontMetrics(ui::textStyleFont(ui::TextStyle::title2, font())).height();
        ui::setSymbol(m_symbol, writable ? u"folder.badge.plus" : u"folder", size,
                      writable ? ui::semanticColor(ui::SemanticColor::orange, palette())
                               : folderBlue);
        m_symbol->setAccessibleName(writable ? QStringLiteral("folder.badge.plus")
                                             : QStringLiteral("folder"));
        m_name->setFullText(ui::visibleName(ui::fromOutsideUtf8(root.name)));
        // Escaped as the name is: two paths that differ only where the font draws nothing (or
        // the same box) read apart.
        m_path->setFullText(ui::visibleName(ui::fromOutsideUtf8(root.path)));
        m_kind->setText(writable ? QStringLiteral("read / write") : QStringLiteral("read only"));
        // Granted and denied are separate lists. For a folder in both, the pill shows, the switch
        // stands at on but can't be moved, and the policy editor can still be made, since
        // updateDetails looks at the grant alone.
        const bool denied = profile && folderListContains(profile->deniedRootIds, root.id);
        const bool granted = profile && folderListContains(profile->rootIds, root.id);
        m_denied->setVisible(denied);
        m_access->setVisible(profile.has_value());
        m_accessLabel->setVisible(profile.has_value());
        // Null until makeSummary has run, hence the test.
        if (m_accessGroup) {
            m_accessGroup->setVisible(profile.has_value());
        }
        m_access->setOn(granted);
        m_access->setEnabled(!denied);
        m_access->setToggleHandler(m_actions.flip);
        m_card->setAccessibleName(ui::visibleName(ui::fromOutsideUtf8(root.name)));
        // Comes before updateDetails, which puts the editor into m_detailsLayout. makeDetails
        // creates that layout, so it must have run by the time an open card of a granted folder
        // gets there.
        m_card->refresh();
        updateDetails();
    }

    // Null until an open card of a granted folder has made an editor, and null again after the
    // grant or the selected profile changed. updateDetails may delete the editor at any refresh,
    // so a caller shouldn't keep the pointer.
    InlineRootPolicyEditor* editor() const { return m_editor; }

private:
    // Brings the editor in line with grant, profile and open state. For profile p1 and folder r2
    // the identity is "p1-r2". Selecting p2, also granted, gives "p2-r2": the old editor is
    // deleted and, if the card is open, a new one is made. Without a grant the identity is empty,
    // so the editor goes and the hint shows. Closing the card leaves the identity as it was, so
    // the same editor is there on reopening.
    void updateDetails()
    {
        const bool expanded = m_actions.isExpanded && m_actions.isExpanded();
        const bool granted = m_profile && folderListContains(m_profile->rootIds, m_root.id);
        const QString identity =
            granted ? QString::fromStdString(m_profile->id + "-" + m_root.id) : QString();
        if (m_editor && m_editorIdentity != identity) {
            // No state passes from one profile's editor to another's.
            delete m_editor;
            m_editor = nullptr;
        }
        // granted is true only when a profile is set, which is what allows *m_profile here. A
        // closed card gets its editor later, through setExpanded or the next update.
        if (granted && !m_editor && expanded && m_model) {
            m_editor = new InlineRootPolicyEditor(m_model, m_root, *m_profile);
            m_editor->setObjectName(QStringLiteral("policyEditor"));
            m_editorIdentity = identity;
            m_detailsLayout->addWidget(m_editor);
        }
        m_hint->setVisible(!granted);
    }

    QPointer<AppModel> m_model;
    core_client::Root m_root;
    std::optional<core_client::AccessProfile> m_profile;
    Actions m_actions;
    ui::DisclosureCard* m_card = nullptr;
    QLabel* m_symbol = nullptr;
    ui::ElidedLabel* m_name = nullptr;
    ui::ElidedLabel* m_path = nullptr;
    FolderKindPill* m_kind = nullptr;
    ui::StatusPill* m_denied = nullptr;
    ui::ToggleSwitch* m_access = nullptr;
    QLabel* m_accessLabel = nullptr;
    QWidget* m_accessGroup = nullptr;
    QToolButton* m_remove = nullptr;
    QLabel* m_hint = nullptr;
    QWidget* m_details = nullptr;
    QVBoxLayout* m_detailsLayout = nullptr;
    InlineRootPolicyEditor* m_editor = nullptr;
    // The profile and folder m_editor was made for. It has meaning only while m_editor is set;
    // deleting the editor doesn't clear it.
    QString m_editorIdentity;
};

} // namespace

// Builds the add card, the empty notice and the card list, then refreshes once so that the content
// is right before the first signal. Without a model the panel still builds and shows the empty
// notice.
FolderResourcesPanel::FolderResourcesPanel(const ui::PageContext& context, QWidget* parent)
    : QWidget(parent), m_model(context.model), m_rootName(new QLineEdit),
      m_cards(new ui::KeyedCardList)
{
    auto* heading = ui::plainLabel(QStringLiteral("Add a folder"));
    ui::setTextStyle(heading, ui::TextStyle::headline);
    auto* explanation = ui::plainLabel(QStringLiteral(
        "Read-only folders allow listing, searching, and reading. Writable folders additionally "
        "allow creating directories and writing or appending Markdown notes. The core still "
        "enforces the selected profile\u2019s individual operation switches below."));
    explanation->setWordWrap(true);
    ui::setTextStyle(explanation, ui::TextStyle::caption);
    ui::setTextColor(explanation, ui::SemanticColor::secondary);
    m_rootName->setObjectName(QStringLiteral("rootName"));
    m_rootName->setPlaceholderText(QStringLiteral("Optional display name"));
    m_rootName->setAccessibleName(QStringLiteral("Optional display name"));
    auto* addReadOnly = new QPushButton(QStringLiteral("Add read-only"));
    addReadOnly->setObjectName(QStringLiteral("addReadOnly"));
    auto* addWritable = new QPushButton(QStringLiteral("Add writable"));
    addWritable->setObjectName(QStringLiteral("addWritable"));
    // Quitting asks while a name is typed that no add has taken yet.
    ui::CloseGuard::watchEditor(this, [this] {
        // Typing "Notes" makes this true. Once a folder was added as "Notes" both texts match and
        // it turns false, although the field still shows the word. Typing on to "Notes 2" makes it
        // true again.
        return !m_rootName->text().isEmpty() && m_rootName->text() != m_rootNameSent;
    });
    auto add = [this](const QString& type) {
        if (m_model) {
            // The name goes as typed; the model trims it or falls back to the folder's name. It
            // counts as taken only once a folder was added under it: a dismissed chooser or a
            // refused folder leaves it a draft.
            const QString name = m_rootName->text();
            // The name is captured by value because the field may have changed by the time the
            // task ends. Reading the field then could mark words as taken that no folder was added
            // under.
            ui::startTask(this, m_model->chooseAndAddRoot(type, name), [this, name](bool added) {
                if (added) {
                    m_rootNameSent = name;
                }
            });
        }
    };
    // Each connection holds its own copy of add, since the local ends with the constructor. The
    // two buttons differ only in the type they send.
    connect(addReadOnly, &QPushButton::clicked, this, [add] { add(QStringLiteral("read")); });
    connect(addWritable, &QPushButton::clicked, this, [add] { add(QStringLiteral("brain")); });

    auto* addBody = new QWidget;
    auto* addColumn = new QVBoxLayout(addBody);
    addColumn->setContentsMargins(16, 14, 16, 16);
    addColumn->setSpacing(8);
    addColumn->addWidget(heading);
    addColumn->addWidget(explanation);
    auto* addRow = new QHBoxLayout;
    addRow->setSpacing(8);
    addRow->addWidget(m_rootName, 1);
    addRow->addWidget(addReadOnly);
    addRow->addWidget(addWritable);
    addColumn->addLayout(addRow);
    auto* addCard = new ui::ContentCard(addBody);
    addCard->setObjectName(QStringLiteral("addFolderCard"));

    m_noFolders = new ui::ContentCard(new ui::EmptyState(QStringLiteral("No folders configured"),
                                                         QStringLiteral("folder.badge.plus")));
    m_noFolders->setObjectName(QStringLiteral("noFoldersCard"));
    m_cards->setObjectName(QStringLiteral("folderCards"));
    m_cards->setSpacing(10);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(addCard);
    column->addWidget(m_noFolders);
    column->addWidget(m_cards);

    if (m_model) {
        connect(m_model, &AppModel::stateChanged, this, [this] { refresh(); });
        connect(m_model, &AppModel::selectedAccessProfileIDChanged, this, [this] { refresh(); });
    }
    refresh();
}

// Stores the choice and nothing more: the card that reported it updates its own details right
// after, so no refresh is needed. Adding an id twice or removing an absent one leaves the set
// unchanged.
void FolderResourcesPanel::setExpanded(const QString& rootID, bool expanded)
{
    if (expanded) {
        m_expandedRootIDs.insert(rootID);
    } else {
        m_expandedRootIDs.remove(rootID);
    }
}

void FolderResourcesPanel::refresh()
{
    // One snapshot serves the whole pass, so the ids and the folders looked up by index below
    // belong to the same state.
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    const std::optional<core_client::AccessProfile> profile =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    const bool empty = !state || state->roots.empty();
    m_noFolders->setVisible(empty);
    m_cards->setVisible(!empty);
    if (empty) {
        // With no ids there is no card to make or fill, so both callbacks can be empty.
        m_cards->sync({}, {}, {});
        return;
    }
    // Keeps the order of state->roots. The fill callback depends on that, because it uses an id's
    // position here to find its folder.
    QStringList ids;
    for (const core_client::Root& root : state->roots) {
        ids.append(QString::fromStdString(root.id));
    }
    QPointer<AppModel> model = m_model;
    QPointer<FolderResourcesPanel> self(this);
    m_cards->sync(
        ids, [](int) -> QWidget* { return new FolderCard; },
        [&](QWidget* card, int index) {
            const core_client::Root& root = state->roots[static_cast<std::size_t>(index)];
            const QString rootID = QString::fromStdString(root.id);
            card->setObjectName(QStringLiteral("folder.") + rootID);
            FolderCard::Actions actions;
            actions.isExpanded = [self, rootID] {
                return self && self->m_expandedRootIDs.contains(rootID);
            };
            actions.setExpanded = [self, rootID](bool expanded) {
                if (self) {
                    self->setExpanded(rootID, expanded);
                }
            };
            // The profile id is fixed when the card is filled, so a flip goes to the profile the
            // switch was showing. Without a profile, flip stays empty.
            if (profile) {
                actions.flip = [model, profileID = QString::fromStdString(profile->id),
                                rootID](bool on) {
                    if (model) {
                        ui::startTask(model->setRootGrant(profileID, rootID, on));
                    }
                };
            }
            // Asked first, as deleting a task is: every profile's grant of the folder goes.
            actions.remove = [self, model, rootID,
                              name = ui::visibleName(QString::fromStdString(root.name))] {
                // Tested at the click, because the card may hold this callback longer than the
                // panel or model lives. The answer tests the model once more, since time passes
                // while the question is open.
                if (!self || !model) {
                    return;
                }
                ui::Confirmation confirmation;
                confirmation.title = QStringLiteral("Remove ") + name + QStringLiteral("?");
                confirmation.text = confirmation.title;
                confirmation.informativeText = QStringLiteral(
                    "Agent profiles lose access to this folder. The folder and its files stay on "
                    "this computer.");
                confirmation.confirmTitle = QStringLiteral("Remove");
                confirmation.destructive = true;
                ui::confirm(self->window(), confirmation, self->window(),
                            [model, rootID](bool confirmed) {
                                if (confirmed && model) {
                                    ui::startTask(model->removeRoot(rootID));
                                }
                            });
            };
            // The factory above makes nothing but FolderCard, so this cast holds. The Actions are
            // moved because they are built afresh for each card.
            static_cast<FolderCard*>(card)->update(m_model, root, profile, std::move(actions));
        });
}

} // namespace quorvel::app::access
