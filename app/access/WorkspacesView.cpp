/*
 * Lists the state's workspaces as cards for the selected agent profile and lets the user grant,
 * edit, remove and create them. Each state or selection change runs one refresh, which takes a
 * snapshot, decides which cards show, and gives every workspace card its texts and a fresh set of
 * actions. The actions carry ids, not records. Flips and removals go to the model as tasks, while
 * editing opens a sheet on a copy of the workspace found in the current state. The page does not
 * alter the list itself: it shows what the next refresh reads.
 */
#include "app/access/WorkspacesView.h"

#include <algorithm>
#include <functional>
#include <optional>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/access/WorkspaceEditor.h"
#include "app/model/AppModel.h"
#include "app/ui/AdaptiveRow.h"
#include "app/ui/Capsule.h"
#include "app/ui/ContentCard.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/EmptyState.h"
#include "app/ui/FlowLayout.h"
#include "app/ui/KeyedCardList.h"
#include "app/ui/OutsideText.h"
#include "app/ui/Page.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/WrappingLabel.h"

namespace quorvel::app::access {

namespace {

// Narrower than this, a workspace card's controls go below its text.
constexpr int workspaceCardBreakpoint = 420;

// One workspace: title and label capsules, the routing line, the repository URL, then the
// profile-access switch, "Edit" and the remove button.
class WorkspaceCard final : public ui::ContentCard
{
public:
    // What the card's controls call. The set is replaced as a whole at each update(), so the ids
    // captured in it belong to the workspace on show.
    struct Actions
    {
        std::function<void(bool)> flip;
        std::function<void()> edit;
        std::function<void()> remove;
    };

    // Makes the widgets and connections once; update() fills in all that depends on the workspace
    // and can run any number of times on the same card.
    WorkspaceCard() : ui::ContentCard(new QWidget)
    {
        QWidget* body = content();
        // The owner's title may have no spaces: it wraps anywhere.
        m_title = new ui::WrappingLabel;
        m_title->setObjectName(QStringLiteral("workspaceTitle"));
        ui::setTextStyle(m_title, ui::TextStyle::headline);
        m_titleWarning = ui::nameWarningLabel(QStringLiteral("workspaceTitleWarning"));
        m_labels = new QWidget;
        m_labels->setObjectName(QStringLiteral("workspaceLabels"));
        m_labelFlow = new ui::FlowLayout(m_labels, 4, 4);
        m_details = new ui::WrappingLabel;
        m_details->setObjectName(QStringLiteral("workspaceDetails"));
        ui::setTextColor(m_details, ui::SemanticColor::secondary);
        // A URL from data is text here, never a link; a long one is cut in the middle.
        m_url = new ui::ElidedLabel(Qt::ElideMiddle);
        m_url->setObjectName(QStringLiteral("workspaceUrl"));
        m_url->setOpenExternalLinks(false);
        // The typeface is the system's fixed-width one, while the size is taken from the caption
        // style to match the other small text.
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(ui::textStyleFont(ui::TextStyle::caption, font()).pointSizeF());
        m_url->setFont(mono);

        m_toggle = new ui::ToggleSwitch(QStringLiteral("Profile access"));
        m_toggle->setObjectName(QStringLiteral("profileAccess"));
        auto* toggleLabel = ui::plainLabel(QStringLiteral("Profile access"));
        ui::setTextStyle(toggleLabel, ui::TextStyle::caption);
        m_edit = new QPushButton(QStringLiteral("Edit"));
        m_edit->setObjectName(QStringLiteral("edit"));
        m_remove = new QToolButton;
        m_remove->setObjectName(QStringLiteral("remove"));
        m_remove->setAutoRaise(true);
        m_remove->setCursor(Qt::PointingHandCursor);
        // The icon takes the height of the card's font, so it grows with the text.
        const int size = QFontMetrics(font()).height();
        m_remove->setIcon(QIcon(
            ui::symbolPixmap(u"trash", size, ui::semanticColor(ui::SemanticColor::red, palette()),
                             devicePixelRatioF())));
        // The click looks up m_actions when it happens, so update() can swap the actions without
        // connecting again. A card not yet updated holds empty functions, and calling an empty
        // std::function throws, hence the check here and below.
        connect(m_edit, &QPushButton::clicked, this, [this] {
            if (m_actions.edit) {
                m_actions.edit();
            }
        });
        connect(m_remove, &QToolButton::clicked, this, [this] {
            if (m_actions.remove) {
                m_actions.remove();
            }
        });

        auto* text = new QVBoxLayout;
        text->setSpacing(3);
        auto* titleLine = new QHBoxLayout;
        titleLine->setSpacing(8);
        titleLine->addWidget(m_title, 0, Qt::AlignTop);
        titleLine->addWidget(m_labels, 1);
        text->addLayout(titleLine);
        text->addWidget(m_titleWarning);
        text->addWidget(m_details);
        text->addWidget(m_url);

        auto* controls = new QHBoxLayout;
        controls->setSpacing(8);
        controls->addWidget(m_toggle, 0, Qt::AlignVCenter);
        controls->addWidget(toggleLabel, 0, Qt::AlignVCenter);
        controls->addSpacing(4);
        controls->addWidget(m_edit, 0, Qt::AlignVCenter);
        controls->addWidget(m_remove, 0, Qt::AlignVCenter);

        // In a narrow window the switch and buttons go below the text.
        auto* textBox = new QWidget;
        // Each half sits in a box of its own so that the row can move it as one widget. Their
        // margins are cleared because the card's column already sets the outer ones.
        text->setContentsMargins(0, 0, 0, 0);
        textBox->setLayout(text);
        auto* controlBox = new QWidget;
        controls->setContentsMargins(0, 0, 0, 0);
        // Keeps the controls together at the left when their box is wider than they need.
        controls->addStretch(1);
        controlBox->setLayout(controls);
        auto* row = new ui::AdaptiveRow(workspaceCardBreakpoint, 12);
        row->addItem(textBox, 1, Qt::Alignment());
        row->addItem(controlBox, 0, Qt::AlignVCenter);
        auto* column = new QVBoxLayout(body);
        column->setContentsMargins(16, 12, 12, 12);
        column->addWidget(row);
    }

    // `shown`: the workspace's title beside the others of the state.
    void update(const core_client::Workspace& workspace, const ui::ShownName& shown, bool granted,
                bool hasProfile, Actions actions)
    {
        // Stored before anything else uses it: the switch is given m_actions.flip further down,
        // and the button clicks read the same member.
        m_actions = std::move(actions);
        const QString& title = shown.text;
        m_title->setText(title);
        ui::showNameWarning(m_titleWarning, shown.warning);
        setAccessibleName(title);

        QStringList labels;
        for (const std::string& label : workspace.labels) {
            // Labels are outside data and pass through the display helpers first. The comparison
            // below is between these displayed forms, not the stored bytes.
            labels.append(ui::visibleName(ui::fromOutsideUtf8(label)));
        }
        // A refresh runs on every state change, so the capsules are rebuilt only when the labels
        // differ. A state that merely flips a grant leaves them in place. A new card without
        // labels matches the empty list and has nothing to build.
        if (labels != m_shownLabels) {
            m_shownLabels = labels;
            // takeAt() only detaches an item, so the widget and the item both have to be deleted,
            // the widget first since it is reached through the item. Index 0 is right each time
            // because the remaining items move up, and a null result ends the loop.
            while (QLayoutItem* item = m_labelFlow->takeAt(0)) {
                delete item->widget();
                delete item;
            }
            for (const QString& label : labels) {
                auto* capsule =
                    new ui::Capsule(ui::withOpacity(palette().color(QPalette::Highlight), 0.14));
                capsule->setObjectName(QStringLiteral("labelCapsule"));
                auto* capsuleText = ui::plainLabel(label);
                ui::setTextStyle(capsuleText, ui::TextStyle::caption);
                auto* capsuleRow = new QHBoxLayout(capsule);
                capsuleRow->setContentsMargins(7, 2, 7, 2);
                capsuleRow->addWidget(capsuleText);
                capsule->setAccessibleName(label);
                m_labelFlow->addWidget(capsule);
            }
        }

        // The first of description, owner/name and path hint that is present.
        const std::optional<std::string>* firstPresent = nullptr;
        // Pointers avoid copying the strings. Presence decides, not content: with no description,
        // an owner/name and a path hint, the owner/name is shown and the path hint is never looked
        // at.
        for (const auto* candidate :
             {&workspace.description, &workspace.githubRepoFullName, &workspace.localPathHint}) {
            if (candidate->has_value()) {
                firstPresent = candidate;
                break;
            }
        }
        // The first star follows the pointer, the second opens the optional, which the loop has
        // found to hold a value.
        m_details->setText(firstPresent ? ui::visibleLines(ui::fromOutsideUtf8(**firstPresent))
                                        : QStringLiteral("No routing details"));
        m_url->setVisible(workspace.githubRepoUrl.has_value());
        // The text is cleared as well as hidden, so a card used again does not keep a former URL.
        m_url->setFullText(workspace.githubRepoUrl
                               ? ui::visibleName(ui::fromOutsideUtf8(*workspace.githubRepoUrl))
                               : QString());

        // Each update sets the switch to what the profile's record says. A flip that did not reach
        // the state is therefore put back at the next refresh.
        m_toggle->setOn(granted);
        m_toggle->setEnabled(hasProfile);
        m_toggle->setToggleHandler(m_actions.flip);
        // The title is part of these names so that a screen reader can tell one card's buttons
        // from another's. The remove button has an icon and no text, so its tooltip says the same.
        m_edit->setAccessibleName(QStringLiteral("Edit ") + title);
        m_remove->setAccessibleName(QStringLiteral("Remove ") + title);
        m_remove->setToolTip(ui::plainToolTip(QStringLiteral("Remove ") + title));
    }

private:
    QLabel* m_title;
    QLabel* m_titleWarning;
    QWidget* m_labels;
    ui::FlowLayout* m_labelFlow;
    QLabel* m_details;
    ui::ElidedLabel* m_url;
    ui::ToggleSwitch* m_toggle;
    QPushButton* m_edit;
    QToolButton* m_remove;
    // The labels as last drawn, in their displayed form; update() must set this whenever it
    // rebuilds the capsules, or later changes would be missed.
    QStringList m_shownLabels;
    // Its functions are empty until the first update().
    Actions m_actions;
};

} // namespace

WorkspacesView::WorkspacesView(const ui::PageContext& context, QWidget* parent)
    : QWidget(parent), m_model(context.model),
      m_newWorkspace(new QPushButton(QStringLiteral("New workspace"))),
      m_cards(new ui::KeyedCardList)
{
    m_newWorkspace->setObjectName(QStringLiteral("newWorkspace"));
    // An empty id asks openEditor() for a blank sheet.
    connect(m_newWorkspace, &QPushButton::clicked, this, [this] { openEditor(QString()); });

    m_noProfileCard = new ui::ContentCard(
        new ui::EmptyState(QStringLiteral("Select an agent profile before configuring workspaces"),
                           QStringLiteral("person.crop.circle.badge.questionmark")));
    m_noProfileCard->setObjectName(QStringLiteral("noProfileCard"));
    m_noWorkspacesCard = new ui::ContentCard(new ui::EmptyState(
        QStringLiteral("No workspaces configured"), QStringLiteral("square.grid.2x2")));
    m_noWorkspacesCard->setObjectName(QStringLiteral("noWorkspacesCard"));
    m_cards->setObjectName(QStringLiteral("workspaceCards"));
    m_cards->setSpacing(10);

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 0, 24, 24);
    column->setSpacing(10);
    column->addWidget(m_noProfileCard);
    column->addWidget(m_cards);
    column->addWidget(m_noWorkspacesCard);
    column->addStretch(1);

    auto* page = new ui::Page(
        context.model,
        ui::Page::Options{QStringLiteral("Workspaces"),
                          QStringLiteral("Route tasks to repositories, folders, and projects"),
                          true, m_newWorkspace, body, ui::Page::Body::verticalScroll});
    ui::hostPage(this, page);

    if (m_model) {
        connect(m_model, &AppModel::stateChanged, this, [this] { refresh(); });
        connect(m_model, &AppModel::selectedAccessProfileIDChanged, this, [this] { refresh(); });
    }
    // Runs without a model too: then only the "select a profile" card shows and "New workspace" is
    // disabled.
    refresh();
}

WorkspaceEditor* WorkspacesView::editor() const
{
    return m_editor.data();
}

// Opens a blank sheet for an empty id, otherwise one for the workspace with that id. The id is
// looked up in the state of the moment, so one that was removed after its card was drawn opens
// nothing.
void WorkspacesView::openEditor(const QString& workspaceID)
{
    // One sheet at a time: while m_editor still points to one, a further request is ignored.
    if (!m_model || m_editor) {
        return;
    }
    std::optional<core_client::Workspace> workspace;
    if (!workspaceID.isEmpty()) {
        const StateSnapshot state = m_model->state();
        if (!state) {
            return;
        }
        // Converted once here, not again for each workspace compared.
        const std::string id = workspaceID.toStdString();
        auto found = std::find_if(state->workspaces.begin(), state->workspaces.end(),
                                  [&](const core_client::Workspace& w) { return w.id == id; });
        if (found == state->workspaces.end()) {
            return;
        }
        // A copy, which then moves into the sheet: the sheet outlives this snapshot and must not
        // refer into it.
        workspace = *found;
    }
    auto* editor = new WorkspaceEditor(m_model, std::move(workspace), this);
    // Set before the sheet opens, so that a request arriving meanwhile is already refused.
    m_editor = editor;
    ui::openSheet(editor);
}

void WorkspacesView::refresh()
{
    // Held to the end of the method, as the callback given to sync() below refers into it.
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    const std::optional<core_client::AccessProfile> profile =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    m_newWorkspace->setEnabled(profile.has_value());
    m_noProfileCard->setVisible(!profile);
    // Cards need both: the state gives the workspaces, the profile says which of them are granted.
    // A profile without a state shows neither the cards nor the "No workspaces" message.
    const bool listing = profile && state;
    m_cards->setVisible(listing);
    // The state is dereferenced only after listing has proved it present.
    m_noWorkspacesCard->setVisible(listing && state->workspaces.empty());
    if (!listing) {
        // Syncing to no ids leaves no cards behind whose actions still name the former profile.
        // The two callbacks can be empty, as there is no card to make or fill.
        m_cards->sync({}, {}, {});
        return;
    }

    QStringList ids;
    const std::vector<ui::ShownName> titles =
        ui::shownRecordNames(*state, ui::NamedRecord::workspace, &ids);
    const QString profileID = QString::fromStdString(profile->id);
    // The card actions live on after this method returns. They therefore hold guarded pointers,
    // which turn null when the object is gone, and their own copies of the ids.
    QPointer<AppModel> model = m_model;
    QPointer<WorkspacesView> self(this);
    // The filling callback captures this method's locals by reference, so it is valid only while
    // sync() runs and must not be kept for later.
    m_cards->sync(
        ids, [](int) -> QWidget* { return new WorkspaceCard; },
        [&](QWidget* card, int index) {
            // One index reads the ids, the titles and the state's workspaces, so all three must be
            // in the same order. Sorting or filtering one alone would put a title and its switch
            // on different workspaces.
            const core_client::Workspace& workspace =
                state->workspaces[static_cast<std::size_t>(index)];
            const QString workspaceID = QString::fromStdString(workspace.id);
            card->setObjectName(QStringLiteral("workspace.") + workspaceID);
            // For a profile whose list holds ids a and c, the cards of a and c show the switch on
            // and that of b shows it off.
            const bool granted =
                std::find(profile->workspaceIds.begin(), profile->workspaceIds.end(),
                          workspace.id) != profile->workspaceIds.end();
            WorkspaceCard::Actions actions;
            // The profile id is the one this card was drawn for, so a flip changes the same
            // profile whose grant the switch shows.
            actions.flip = [model, profileID, workspaceID](bool on) {
                if (model) {
                    ui::startTask(model->setWorkspaceGrant(profileID, workspaceID, on));
                }
            };
            // Editing needs the page itself, as the parent of the sheet and for the one-sheet
            // rule, so it goes through self and not the model.
            actions.edit = [self, workspaceID] {
                if (self) {
                    self->openEditor(workspaceID);
                }
            };
            // No profile id is passed: this removes the workspace itself, not just the selected
            // profile's access to it.
            actions.remove = [model, workspaceID] {
                if (model) {
                    ui::startTask(model->removeWorkspace(workspaceID));
                }
            };
            // The cast holds because the factory above makes nothing but WorkspaceCard. The
            // profile flag is a plain true, since this point is reached only with a profile.
            static_cast<WorkspaceCard*>(card)->update(workspace,
                                                      titles.at(static_cast<std::size_t>(index)),
                                                      granted, true, std::move(actions));
        });
}

} // namespace quorvel::app::access
