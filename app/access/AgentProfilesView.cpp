/*
 * Shows the agent profiles page: a box to create a profile, a card for the selected one, and
 * groups of switches that grant it folders, connectors and workspaces. The constructor builds the
 * fixed widgets once, and refresh() fills them from the model's current snapshot whenever the
 * state or the selection changes. Edits go the other way: a button or switch starts a task on the
 * model, and refresh() later shows what the state has become. Creating and renaming share one
 * length check and hold back input while their request runs. Handlers that run later carry copied
 * ids and a guarded model pointer, because the selection or the model may have changed by then.
 */
#include "app/access/AgentProfilesView.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/model/RequestParameters.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/ContentCard.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/EmptyState.h"
#include "app/ui/InputHold.h"
#include "app/ui/KeyedCardList.h"
#include "app/ui/OutsideText.h"
#include "app/ui/Page.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/StatusPill.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/WrappingLabel.h"
#include "foundation/Text.h"

namespace quorvel::app::access {

// A count over its label on a lightly tinted tile that takes its share of the row.
class MetadataValue final : public QWidget
{
public:
    explicit MetadataValue(const QString& label, QWidget* parent = nullptr)
        : QWidget(parent), m_value(new QLabel), m_label(ui::plainLabel(label))
    {
        // The label is part of the object name, as in "metadata.Folders", so changing a label also
        // changes the name the tile is found by.
        setObjectName(QStringLiteral("metadata.") + label);
        m_value->setObjectName(QStringLiteral("metadataValue"));
        m_value->setTextFormat(Qt::PlainText);
        QFont number = ui::textStyleFont(ui::TextStyle::title2, font());
        number.setBold(true);
        m_value->setFont(number);
        m_label->setObjectName(QStringLiteral("metadataLabel"));
        ui::setTextStyle(m_label, ui::TextStyle::caption);
        ui::setTextColor(m_label, ui::SemanticColor::secondary);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(12, 10, 12, 10);
        column->setSpacing(2);
        column->addWidget(m_value);
        column->addWidget(m_label);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // Runs last because setValue() writes the accessible name from both labels, so a tile has
        // text and a name before the first refresh.
        setValue(0);
    }

    void setValue(qint64 value)
    {
        // Formatted in the user's locale: in US English 1234 shows as "1,234", and a tile labelled
        // Folders is announced as "Folders: 1,234".
        const QString text = QLocale().toString(value);
        m_value->setText(text);
        setAccessibleName(m_label->text() + QStringLiteral(": ") + text);
    }

    QString valueText() const { return m_value->text(); }

protected:
    // Paints only the tile behind the labels, which are child widgets and draw themselves on top.
    // The highlight colour is read on each paint, so a changed palette shows at the next one.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(ui::withOpacity(palette().color(QPalette::Highlight), 0.08));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }

private:
    QLabel* m_value;
    QLabel* m_label;
};

namespace {

// The core takes a profile name of up to this many characters, counted as the owner sees them
// (grapheme clusters) once white space at its ends is gone.
constexpr std::size_t profileNameLimit = 100;

// The number is written out here as well as in profileNameLimit, so the two have to be changed
// together.
const QString profileNameTooLong = QStringLiteral("A profile name can be at most 100 characters.");

// Trims before counting, so "  Lab  " has length 3. Both the live count and the check before
// sending use this function, which keeps them in agreement at the limit.
std::size_t profileNameLength(const QString& name)
{
    return foundation::graphemeCount(foundation::trimWhitespace(name.toStdString()));
}

} // namespace

// Under a profile name's field: how long the name is against the bound, as the owner types, and
// why a name too long was not sent. The refusal stays until the name fits again.
class ProfileNameBound final : public QWidget
{
public:
    // Follows the field through its textChanged signal and keeps no pointer to it. The refusal
    // text is set from the start but hidden, so only its visibility changes afterwards.
    explicit ProfileNameBound(QLineEdit* field, QWidget* parent = nullptr)
        : QWidget(parent), m_count(ui::plainLabel(QString())),
          m_refusal(ui::plainLabel(profileNameTooLong))
    {
        setObjectName(QStringLiteral("profileNameBound"));
        m_count->setObjectName(QStringLiteral("profileNameCount"));
        ui::setTextStyle(m_count, ui::TextStyle::caption);
        m_refusal->setObjectName(QStringLiteral("profileNameRefusal"));
        m_refusal->setWordWrap(true);
        ui::setTextStyle(m_refusal, ui::TextStyle::caption);
        ui::setTextColor(m_refusal, ui::SemanticColor::red);
        m_refusal->hide();
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(m_refusal, 1);
        row->addStretch();
        row->addWidget(m_count, 0, Qt::AlignTop);
        connect(field, &QLineEdit::textChanged, this,
                [this](const QString& text) { follow(text); });
        // A field that already holds a name, as in the rename sheet, sends no signal for it, so
        // the first count is taken by hand.
        follow(field->text());
    }

    // Whether the name may be sent; when not, says why.
    bool admits(const QString& name)
    {
        // The limit itself fits: 100 characters pass and 101 do not. A blank name has length 0 and
        // passes too, so callers check for blank names separately.
        const bool fits = profileNameLength(name) <= profileNameLimit;
        // Asking also updates the page, showing the refusal or taking it away. Moving the focus
        // back to the field is left to the caller.
        m_refusal->setVisible(!fits);
        return fits;
    }

private:
    // Hides the refusal but never shows it. Typing a 101st character turns the count red as "101
    // of 100 characters", while the explanation waits until admits() turns the name down. Deleting
    // back to 100 removes both.
    void follow(const QString& text)
    {
        const std::size_t length = profileNameLength(text);
        m_count->setText(QStringLiteral("%1 of %2 characters").arg(length).arg(profileNameLimit));
        ui::setTextColor(m_count, length > profileNameLimit ? ui::SemanticColor::red
                                                            : ui::SemanticColor::secondary);
        if (length <= profileNameLimit) {
            m_refusal->hide();
        }
    }

    QLabel* m_count;
    QLabel* m_refusal;
};

namespace {

// A titled group box whose rows fill the width, stacked from the top; with no rows it may show
// what is missing instead.
class GrantGroup final : public QGroupBox
{
public:
    // The explanation starts hidden and stays so until setEmpty(true), so it does not flash up
    // before any state has been read.
    GrantGroup(const QString& title, QWidget* content, ui::EmptyState* empty = nullptr)
        : QGroupBox(title), m_empty(empty)
    {
        setObjectName(QStringLiteral("grantGroup.") + title);
        auto* column = new QVBoxLayout(this);
        column->addWidget(content);
        if (m_empty) {
            m_empty->hide();
            column->addWidget(m_empty);
        }
    }

    // Only the explanation is switched. The list stays in the layout, where it has no rows when
    // there is nothing to grant.
    void setEmpty(bool empty)
    {
        if (m_empty) {
            m_empty->setVisible(empty);
        }
    }

private:
    // Null for a group made without an explanation, as the folder group is; setEmpty() then does
    // nothing.
    ui::EmptyState* m_empty;
};

// An empty grant group's explanation, with the way to the page that adds what is missing.
ui::EmptyState* emptyGrantGroup(const QString& title, const QString& symbol, const QString& action,
                                ui::AppDestination destination, const ui::Navigate& navigate)
{
    auto* empty = new ui::EmptyState(title, symbol);
    // The callback takes its own copy of `navigate`, as the reference passed in may be gone by the
    // time of a click. With no navigation function the button does nothing.
    empty->setAction(action, [navigate, destination] {
        if (navigate) {
            navigate(destination);
        }
    });
    return empty;
}

// One grant: the resource's symbol and name (a long one cut in the middle, where the cut hides
// neither end), a "Denied" pill when denied, and its switch.
class GrantRow final : public QWidget
{
public:
    GrantRow()
        : m_symbol(new QLabel), m_name(new ui::ElidedLabel(Qt::ElideMiddle)),
          m_nameWarning(ui::nameWarningLabel(QStringLiteral("nameWarning"))),
          m_pill(new ui::StatusPill(QStringLiteral("Denied")))
    {
        m_symbol->setTextFormat(Qt::PlainText);
        // Made without a title because the name stands in its own label; update() gives the switch
        // that name for accessibility.
        m_toggle = new ui::ToggleSwitch(QString(), ui::ToggleSwitch::ControlSize::small);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 2, 0, 2);
        row->setSpacing(8);
        auto* names = new QVBoxLayout;
        names->setSpacing(0);
        names->addWidget(m_name);
        names->addWidget(m_nameWarning);
        row->addWidget(m_symbol, 0, Qt::AlignVCenter);
        // The names take all the spare width, which keeps the pills and switches of different rows
        // lined up at the right edge.
        row->addLayout(names, 1);
        row->addWidget(m_pill, 0, Qt::AlignVCenter);
        row->addWidget(m_toggle, 0, Qt::AlignVCenter);
    }

    // `flip` is given the asked-for position.
    void update(const QString& symbol, const ui::ShownName& name, bool granted, bool denied,
                std::function<void(bool)> flip)
    {
        // This runs for the rows on every refresh, so the symbol is drawn again only when its name
        // differs from the last one drawn. The rest is set each time.
        if (m_symbolName != symbol) {
            m_symbolName = symbol;
            const int size = QFontMetrics(font()).height();
            ui::setSymbol(m_symbol, symbol, size,
                          ui::semanticColor(ui::SemanticColor::primary, palette()));
            m_symbol->setAccessibleName(symbol);
        }
        m_name->setFullText(name.text);
        ui::showNameWarning(m_nameWarning, name.warning);
        // Denial and grant are separate inputs. A resource that is both granted and denied shows
        // its switch on but locked, with the pill beside it, so the stored grant stays visible
        // while it cannot be changed here.
        m_pill->setVisible(denied);
        m_toggle->setAccessibleName(name.text);
        m_toggle->setOn(granted);
        m_toggle->setEnabled(!denied);
        // The handler is replaced along with the state because it carries a profile id. If a row
        // is reused after another profile is selected, an old handler would change the grants of
        // the previous one.
        m_toggle->setToggleHandler(std::move(flip));
    }

    ui::ToggleSwitch* toggle() const { return m_toggle; }

private:
    QLabel* m_symbol;
    ui::ElidedLabel* m_name;
    QLabel* m_nameWarning;
    ui::StatusPill* m_pill;
    ui::ToggleSwitch* m_toggle;
    // The symbol last drawn, empty until the first update(), which therefore draws.
    QString m_symbolName;
};

// Compares whole ids exactly, scanning the list from the start; an empty list grants or denies
// nothing.
bool contains(const std::vector<std::string>& ids, const std::string& id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Keeps the order and number of the records. The row callbacks in refresh() depend on this, since
// they use a row's index to look up the record in the same vector.
template <typename Record> QStringList idsOf(const std::vector<Record>& records)
{
    QStringList ids;
    for (const Record& record : records) {
        ids.append(QString::fromStdString(record.id));
    }
    return ids;
}

// Made without a parent; the list gets one when its GrantGroup adds it to a layout.
ui::KeyedCardList* makeRows()
{
    auto* rows = new ui::KeyedCardList;
    rows->setSpacing(4);
    return rows;
}

} // namespace

// Builds the page from top to bottom and connects the model last, so refresh() never meets a
// widget that is not there yet. A null model is allowed: the page then shows the card that asks
// for a selection, and creating does nothing.
AgentProfilesView::AgentProfilesView(const ui::PageContext& context, QWidget* parent)
    : QWidget(parent), m_model(context.model), m_newProfileName(new QLineEdit),
      m_create(new QPushButton(QStringLiteral("Create"))), m_profileName(new ui::WrappingLabel),
      m_rename(new QPushButton(QStringLiteral("&Rename\u2026"))),
      m_remove(new QPushButton(QStringLiteral("Re&move\u2026"))),
      m_profileID(new ui::ElidedLabel(Qt::ElideMiddle)),
      m_folderCount(new MetadataValue(QStringLiteral("Folders"))),
      m_workspaceCount(new MetadataValue(QStringLiteral("Workspaces"))),
      m_connectorCount(new MetadataValue(QStringLiteral("Connectors"))), m_folders(makeRows()),
      m_connectors(makeRows()), m_workspaces(makeRows())
{
    // Create box. Quitting asks while a new profile's name is typed and not created.
    ui::CloseGuard::watchEditor(this, [this] { return !m_newProfileName->text().isEmpty(); });
    m_newProfileName->setObjectName(QStringLiteral("newProfileName"));
    m_newProfileName->setPlaceholderText(QStringLiteral("New profile name"));
    m_newProfileName->setAccessibleName(QStringLiteral("New profile name"));
    m_create->setObjectName(QStringLiteral("createProfile"));
    connect(m_newProfileName, &QLineEdit::textChanged, this, [this] { updateCreateButton(); });
    connect(m_newProfileName, &QLineEdit::returnPressed, this, [this] {
        // Return follows the button's state because create() does not look for a blank name
        // itself; the disabled button is what stops one.
        if (m_create->isEnabled()) {
            create();
        }
    });
    connect(m_create, &QPushButton::clicked, this, [this] { create(); });
    auto* createBox = new QGroupBox(QStringLiteral("Create Agent Profile"));
    createBox->setObjectName(QStringLiteral("createProfileBox"));
    // The name is sent as it stands when Create is pressed: the box takes no input until the
    // profile is made, so nothing typed meanwhile is wiped and a second press makes no second one.
    m_createHold = new ui::InputHold(createBox);
    auto* createColumn = new QVBoxLayout(createBox);
    auto* createRow = new QHBoxLayout;
    createRow->addWidget(m_newProfileName, 1);
    createRow->addWidget(m_create);
    createColumn->addLayout(createRow);
    // Needs the field to exist, since it connects to it and reads its text at once.
    m_newProfileNameBound = new ProfileNameBound(m_newProfileName);
    createColumn->addWidget(m_newProfileNameBound);
    createColumn->addWidget(m_createHold->note());

    // Profile card.
    // The owner's name for it may have no spaces: it wraps anywhere.
    m_profileName->setObjectName(QStringLiteral("profileName"));
    QFont nameFont = ui::textStyleFont(ui::TextStyle::title2, font());
    nameFont.setBold(true);
    m_profileName->setFont(nameFont);
    m_profileID->setObjectName(QStringLiteral("profileId"));
    QFont idFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Takes the family from the system's fixed font but the size from the caption style, so the id
    // matches the other small text.
    idFont.setPointSizeF(ui::textStyleFont(ui::TextStyle::caption, font()).pointSizeF());
    m_profileID->setFont(idFont);
    ui::setTextColor(m_profileID, ui::SemanticColor::secondary);
    auto* profileBody = new QWidget;
    auto* profileColumn = new QVBoxLayout(profileBody);
    profileColumn->setContentsMargins(16, 14, 16, 16);
    profileColumn->setSpacing(4);
    profileColumn->addWidget(m_profileName);
    m_profileNameWarning = ui::nameWarningLabel(QStringLiteral("profileNameWarning"));
    profileColumn->addWidget(m_profileNameWarning);
    profileColumn->addWidget(m_profileID);
    profileColumn->addSpacing(8);
    auto* counts = new QHBoxLayout;
    counts->setSpacing(10);
    counts->addWidget(m_folderCount);
    counts->addWidget(m_workspaceCount);
    counts->addWidget(m_connectorCount);
    profileColumn->addLayout(counts);
    m_rename->setObjectName(QStringLiteral("renameProfile"));
    m_remove->setObjectName(QStringLiteral("removeProfile"));
    connect(m_rename, &QPushButton::clicked, this, [this] { rename(); });
    connect(m_remove, &QPushButton::clicked, this, [this] { remove(); });
    auto* profileActions = new QHBoxLayout;
    profileActions->addWidget(m_rename);
    profileActions->addWidget(m_remove);
    profileActions->addStretch(1);
    profileColumn->addSpacing(8);
    profileColumn->addLayout(profileActions);
    m_profileCard = new ui::ContentCard(profileBody);
    m_profileCard->setObjectName(QStringLiteral("profileCard"));

    // Stands in for the profile card and the three groups; refresh() shows either this or them.
    // Hidden widgets take no room in the column, so they can all stay in one layout.
    m_noProfileCard = new ui::ContentCard(new ui::EmptyState(
        QStringLiteral("Select an agent profile from the sidebar to configure its access"),
        QStringLiteral("person.badge.shield.checkmark")));
    m_noProfileCard->setObjectName(QStringLiteral("noProfileCard"));

    // Folders get no explanation for an empty list, unlike the two groups below, so refresh()
    // calls setEmpty() only on those.
    m_folderGroup = new GrantGroup(QStringLiteral("Folders"), m_folders);
    m_connectorGroup = new GrantGroup(
        QStringLiteral("Connectors"), m_connectors,
        emptyGrantGroup(QStringLiteral("No connections yet. Add one on the Connectors page to "
                                       "grant it to this profile."),
                        QStringLiteral("cable.connector"), QStringLiteral("Open Connectors"),
                        ui::AppDestination::connectors, context.navigate));
    m_workspaceGroup = new GrantGroup(
        QStringLiteral("Workspaces"), m_workspaces,
        emptyGrantGroup(QStringLiteral("No workspaces yet. Create one on the Workspaces page to "
                                       "grant it to this profile."),
                        QStringLiteral("square.grid.2x2"), QStringLiteral("Open Workspaces"),
                        ui::AppDestination::workspaces, context.navigate));

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 0, 24, 24);
    column->setSpacing(16);
    column->addWidget(createBox);
    column->addWidget(m_noProfileCard);
    column->addWidget(m_profileCard);
    column->addWidget(m_folderGroup);
    column->addWidget(m_connectorGroup);
    column->addWidget(m_workspaceGroup);
    // Takes up the spare height, so short content stays at the top.
    column->addStretch(1);

    auto* page = new ui::Page(
        context.model,
        ui::Page::Options{QStringLiteral("Agent Profiles"),
                          QStringLiteral("Define which resources and workspaces each agent can "
                                         "reach"),
                          true, nullptr, body, ui::Page::Body::verticalScroll});
    ui::hostPage(this, page);

    // Both signals are needed: picking another profile changes what is shown without changing the
    // state, and a state change can alter the selected profile's grants without a new selection.
    if (m_model) {
        connect(m_model, &AppModel::stateChanged, this, [this] { refresh(); });
        connect(m_model, &AppModel::selectedAccessProfileIDChanged, this, [this] { refresh(); });
    }
    // No text has changed yet, so without this call Create would start out enabled over an empty
    // field.
    updateCreateButton();
    refresh();
}

void AgentProfilesView::updateCreateButton()
{
    // White space alone does not count: "   " leaves the button disabled, while " Lab " enables
    // it.
    m_create->setEnabled(trimmedNonempty(m_newProfileName->text()).has_value());
}

// Checks the name, holds the box, sends the name and releases the box when the task ends. The hold
// also marks a request in progress, so a call made meanwhile returns at once.
void AgentProfilesView::create()
{
    if (!m_model || m_createHold->isHeld()) {
        return;
    }
    // A name the core would refuse stays in its field, with the bound in the page's words.
    const QString name = m_newProfileName->text();
    if (!m_newProfileNameBound->admits(name)) {
        // Puts the cursor back in the field, where the name can be shortened beside the refusal
        // just shown.
        m_newProfileName->setFocus(Qt::OtherFocusReason);
        return;
    }
    // Sent as typed. The field empties once the profile is made (it took no input meanwhile, so
    // what empties is what was sent); a refusal keeps it for the owner to mend.
    m_createHold->setHeld(true);
    // The model may be destroyed before the task ends; the guarded pointer then reads as null and
    // the typed name is kept.
    QPointer<AppModel> model = m_model;
    ui::startTask(this, m_model->createAccessProfile(name, std::nullopt), [this, model] {
        // Released before the outcome is examined, so the field can be edited again after a
        // failure as well as after success.
        m_createHold->setHeld(false);
        if (model && model->errorMessage().isNull()) {
            // Clearing sends textChanged, which disables Create and sets the count back to "0 of
            // 100 characters".
            m_newProfileName->clear();
        }
    });
}

// Opens a sheet for the selected profile and returns it without waiting for an answer, or returns
// null when no profile is selected. The renaming itself happens in the handler of the save button.
QDialog* AgentProfilesView::rename()
{
    const std::optional<core_client::AccessProfile> profile =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    if (!profile) {
        return nullptr;
    }
    // Id and name are copied as the sheet opens, so the new name goes to this profile even if
    // another is selected before it is saved.
    const QString profileID = QString::fromStdString(profile->id);
    const QString loaded = QString::fromStdString(profile->name);
    auto* sheet = new QDialog(window());
    sheet->setObjectName(QStringLiteral("renameProfileSheet"));
    sheet->setWindowTitle(QStringLiteral("Rename Agent Profile"));
    auto* name = new QLineEdit(loaded);
    name->setObjectName(QStringLiteral("profileNameField"));
    name->setAccessibleName(QStringLiteral("Name"));
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Name"), name);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    auto* buttons = new QDialogButtonBox;
    QPushButton* cancel = buttons->addButton(QDialogButtonBox::Cancel);
    QPushButton* save = buttons->addButton(QStringLiteral("Rename"), QDialogButtonBox::AcceptRole);
    save->setObjectName(QStringLiteral("renameProfileSave"));
    // What is typed while the name is saved would go with the sheet: input waits, and says so.
    auto* hold = new ui::InputHold(sheet);
    // Created after the field has its text, so the count starts from the current name.
    auto* bound = new ProfileNameBound(name);
    form->addRow(QString(), bound);
    auto* column = new QVBoxLayout(sheet);
    column->addLayout(form);
    column->addWidget(hold->note());
    column->addWidget(buttons);
    ui::tabThroughButtonsAsDrawn(sheet, buttons, name);
    sheet->setMinimumWidth(420);
    save->setAutoDefault(true);
    // As the default button it is pressed by Return in the name field, which leads through the
    // same checks as a click.
    save->setDefault(true);
    // Shared by the close guard, the click handler and the task's completion. They all run after
    // this function has returned, so a local variable would not do.
    auto saving = std::make_shared<bool>(false);
    // A change is measured against the name as loaded: typing "Labs" over "Lab" counts as one, and
    // going back to "Lab" leaves nothing to ask about.
    auto* guard = ui::CloseGuard::install(
        sheet, {.hasChanges = [name, loaded] { return name->text() != loaded; },
                .isBusy = [saving] { return *saving; }});
    // Cancel goes through the guard and does not close the sheet directly, so a changed name or a
    // running save is taken into account.
    connect(cancel, &QPushButton::clicked, guard, &ui::CloseGuard::requestClose);
    const auto update = [name, save] {
        save->setEnabled(trimmedNonempty(name->text()).has_value());
    };
    connect(name, &QLineEdit::textChanged, sheet, update);
    // The field was filled before the signal was connected, so the button's first state is set by
    // hand.
    update();
    QPointer<AppModel> model = m_model;
    connect(save, &QPushButton::clicked, sheet,
            [sheet, name, model, profileID, saving, hold, bound] {
                // Checked again at the click itself, as the model may have gone since the sheet
                // opened and a save may still be running.
                if (!model || *saving || !trimmedNonempty(name->text())) {
                    return;
                }
                if (!bound->admits(name->text())) {
                    name->setFocus(Qt::OtherFocusReason);
                    return;
                }
                *saving = true;
                // Busy flag and hold are set before the task starts and cleared first thing when
                // it ends. A failed save thus leaves an open sheet that can be edited and sent
                // again.
                hold->setHeld(true);
                // The sheet closes only once the name is saved; a refusal keeps what was typed.
                ui::startTask(sheet, model->renameAccessProfile(profileID, name->text()),
                              [sheet, model, saving, hold] {
                                  *saving = false;
                                  hold->setHeld(false);
                                  // A finished task does not mean a saved name; the model's null
                                  // error message is what marks success. If the model is gone, the
                                  // sheet stays open.
                                  if (model && model->errorMessage().isNull()) {
                                      sheet->accept();
                                  }
                              });
            });
    ui::openSheet(sheet);
    return sheet;
}

// Asks before removing the selected profile, saying what goes with it. Needs both a profile and a
// state, since the credential count and the shown name come from the snapshot.
void AgentProfilesView::remove()
{
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    const std::optional<core_client::AccessProfile> profile =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    if (!profile || !state) {
        return;
    }
    qint64 active = 0;
    for (const core_client::AccessCredential& credential : state->accessCredentials) {
        // Active means belonging to this profile and without a revocation time. Credentials
        // revoked earlier are left out, as the removal changes nothing for them.
        if (credential.accessProfileId == profile->id && !credential.revokedAt) {
            ++active;
        }
    }
    ui::Confirmation confirmation;
    confirmation.title = QStringLiteral("Remove this agent profile?");
    confirmation.text =
        QStringLiteral("Remove the agent profile \u201C") +
        ui::isolated(
            ui::shownRecordName(state.get(), ui::NamedRecord::agentProfile, profile->id).text) +
        QStringLiteral("\u201D?");
    // The wording follows the count: 0 gives "It has no active credential.", 1 gives "Its 1 active
    // credential will be revoked and the requests waiting under it withdrawn.", and 3 gives
    // "credentials" and "them". The sentence on the audit history follows in each case.
    confirmation.informativeText =
        (active == 0 ? QStringLiteral("It has no active credential.")
                     : QStringLiteral("Its %1 active credential%2 will be revoked and the requests "
                                      "waiting under %3 withdrawn.")
                           .arg(active)
                           .arg(active == 1 ? QString() : QStringLiteral("s"))
                           .arg(active == 1 ? QStringLiteral("it") : QStringLiteral("them"))) +
        QStringLiteral(" Its audit history stays.");
    confirmation.confirmTitle = QStringLiteral("Remove Profile");
    confirmation.destructive = true;
    // Copied before the question is asked, so that confirming removes the profile named in the
    // text, whatever is selected by then.
    const QString profileID = QString::fromStdString(profile->id);
    QPointer<AppModel> model = m_model;
    ui::confirm(this, confirmation, this, [model, profileID](bool confirmed) {
        if (confirmed && model) {
            ui::startTask(model->removeAccessProfile(profileID));
        }
    });
}

// Writes the model's state into the widgets, first the visibility of the sections, then the card,
// then the rows. It can run at any time and as often as needed, as it works from the current state
// and not from what was shown before.
void AgentProfilesView::refresh()
{
    // One snapshot serves the whole call, so ids, names and records come from the same state and
    // their indexes agree.
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    const std::optional<core_client::AccessProfile> profile =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    m_noProfileCard->setVisible(!profile);
    // A missing state is not an empty one: until there is a snapshot the explanations stay hidden,
    // so the page does not claim that there are no connections. The cast holds because the
    // constructor makes these members as GrantGroup.
    static_cast<GrantGroup*>(m_connectorGroup)->setEmpty(state && state->connectors.empty());
    static_cast<GrantGroup*>(m_workspaceGroup)->setEmpty(state && state->workspaces.empty());
    for (QWidget* section : std::initializer_list<QWidget*>{m_profileCard, m_folderGroup,
                                                            m_connectorGroup, m_workspaceGroup}) {
        section->setVisible(profile.has_value());
    }
    if (!profile || !state) {
        // Nothing is kept for a profile that is gone; rows are made afresh for the next one.
        m_folders->sync({}, {}, {});
        m_connectors->sync({}, {}, {});
        m_workspaces->sync({}, {}, {});
        return;
    }

    const ui::ShownName name =
        ui::shownRecordName(state.get(), ui::NamedRecord::agentProfile, profile->id);
    m_profileName->setText(name.text);
    ui::showNameWarning(m_profileNameWarning, name.warning);
    // The core falls back on the default profile; it always stays.
    const bool isDefault = profile->id == "default";
    // remove() does not look at the id, so on this page the disabled button is what protects the
    // default profile. The tooltip is emptied again for other profiles, since the same button
    // serves them all.
    m_remove->setEnabled(!isDefault);
    m_remove->setToolTip(isDefault ? QStringLiteral("The default agent profile cannot be removed.")
                                   : QString());
    m_profileID->setFullText(ui::visibleText(QString::fromStdString(profile->id)));
    // The ids as stored, whether or not their records still exist.
    m_folderCount->setValue(static_cast<qint64>(profile->rootIds.size()));
    // A profile with three workspace ids, one of them for a workspace since deleted, shows 3 above
    // two switched-on rows.
    m_workspaceCount->setValue(static_cast<qint64>(profile->workspaceIds.size()));
    m_connectorCount->setValue(static_cast<qint64>(profile->connectorIds.size()));

    // The switch handlers below run long after this call, so they capture this copy and the
    // guarded model, not `profile` or `state`.
    const QString profileID = QString::fromStdString(profile->id);
    QPointer<AppModel> model = m_model;
    // Rows are made blank, whatever their index; the callback given to sync() then fills them in.
    auto makeRow = [](int) -> QWidget* { return new GrantRow; };
    // Names are fetched for the whole list at once and matched to the records by position, so
    // rootNames[2] belongs to roots[2]; at() throws if the list were ever shorter.
    const std::vector<ui::ShownName> rootNames =
        ui::shownRecordNames(*state, ui::NamedRecord::folder);
    const std::vector<ui::ShownName> connectorNames =
        ui::shownRecordNames(*state, ui::NamedRecord::connector);
    const std::vector<ui::ShownName> workspaceNames =
        ui::shownRecordNames(*state, ui::NamedRecord::workspace);

    // Lists the state's folders, granted or not, so each can be switched on. The callback captures
    // this function's locals by reference and so must not be called after refresh() returns.
    m_folders->sync(idsOf(state->roots), makeRow, [&](QWidget* row, int index) {
        const core_client::Root& root = state->roots[static_cast<std::size_t>(index)];
        const QString rootID = QString::fromStdString(root.id);
        row->setObjectName(QStringLiteral("folderGrant.") + rootID);
        // The cast relies on makeRow, which creates nothing but GrantRow for these lists.
        static_cast<GrantRow*>(row)->update(
            root.type == "brain" ? QStringLiteral("folder.badge.plus") : QStringLiteral("folder"),
            rootNames.at(static_cast<std::size_t>(index)), contains(profile->rootIds, root.id),
            contains(profile->deniedRootIds, root.id), [model, profileID, rootID](bool granted) {
                // The switch only asks for the change. The stored grant, and with it the count on
                // the card, is shown by the next refresh.
                if (model) {
                    ui::startTask(model->setRootGrant(profileID, rootID, granted));
                }
            });
    });
    // Works as for folders, with the connectors' own granted and denied lists.
    m_connectors->sync(idsOf(state->connectors), makeRow, [&](QWidget* row, int index) {
        const core_client::Connector& connector =
            state->connectors[static_cast<std::size_t>(index)];
        const QString connectorID = QString::fromStdString(connector.id);
        row->setObjectName(QStringLiteral("connectorGrant.") + connectorID);
        static_cast<GrantRow*>(row)->update(
            QStringLiteral("cable.connector"), connectorNames.at(static_cast<std::size_t>(index)),
            contains(profile->connectorIds, connector.id),
            contains(profile->deniedConnectorIds, connector.id),
            [model, profileID, connectorID](bool granted) {
                if (model) {
                    ui::startTask(model->setConnectorGrant(profileID, connectorID, granted));
                }
            });
    });
    m_workspaces->sync(idsOf(state->workspaces), makeRow, [&](QWidget* row, int index) {
        const core_client::Workspace& workspace =
            state->workspaces[static_cast<std::size_t>(index)];
        const QString workspaceID = QString::fromStdString(workspace.id);
        row->setObjectName(QStringLiteral("workspaceGrant.") + workspaceID);
        // The fixed false means a workspace row never shows the "Denied" pill and its switch stays
        // enabled; only the granted list is consulted.
        static_cast<GrantRow*>(row)->update(
            QStringLiteral("square.grid.2x2"), workspaceNames.at(static_cast<std::size_t>(index)),
            contains(profile->workspaceIds, workspace.id), false,
            [model, profileID, workspaceID](bool granted) {
                if (model) {
                    ui::startTask(model->setWorkspaceGrant(profileID, workspaceID, granted));
                }
            });
    });
}

} // namespace quorvel::app::access
