/*
 * Keeps a list of resources with a text filter and a set of checked ids, and shows it as a panel.
 * The filter yields row numbers into the full list, and views see just those rows; the checks are
 * kept by id, so they survive a new filter or a new list. Row changes go through a model reset,
 * while check changes pass through setSelected and end in one selectedChanged. The panel sends
 * typing and button clicks to the model and copies the filter text back after a reset.
 */
#include "app/connectors/ResourceSelection.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/Theme.h"

namespace quorvel::app::connectors {

ResourceSelectionModel::ResourceSelectionModel(QObject* parent) : QAbstractListModel(parent) {}

void ResourceSelectionModel::setValues(std::vector<SelectableResource> values)
{
    // Order counts too: the same resources in another sequence are taken as a new list and drop
    // the filter.
    const auto sameResources = [](const std::vector<SelectableResource>& left,
                                  const std::vector<SelectableResource>& right) {
        return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                          [](const SelectableResource& a, const SelectableResource& b) {
                              return a.id == b.id && a.label == b.label;
                          });
    };
    beginResetModel();
    // A new discovery starts unfiltered: a filter typed for the old list could hide every new row.
    if (!sameResources(m_values, values)) {
        m_search.clear();
    }
    // m_visible holds indexes into m_values, so it has to be rebuilt before endResetModel, when
    // views read the rows again. The selection is left alone, even for ids the new list lacks.
    m_values = std::move(values);
    m_visible.clear();
    refilter();
    endResetModel();
}

void ResourceSelectionModel::setSelected(QSet<QString> selected)
{
    // An equal set emits nothing, so a listener that writes the selection back does not start a
    // loop.
    if (selected == m_selected) {
        return;
    }
    changeSelection(std::move(selected));
}

void ResourceSelectionModel::setSearch(const QString& search)
{
    if (search == m_search) {
        return;
    }
    beginResetModel();
    m_search = search;
    refilter();
    endResetModel();
}

void ResourceSelectionModel::refilter()
{
    m_visible.clear();
    // A query of blanks lets every row through. With id "a1" and label "Inbox" the searched text
    // is "a1 inbox", so "INB" and "1 in" both match.
    const QString query = m_search.trimmed().toLower();
    for (int i = 0; i < static_cast<int>(m_values.size()); ++i) {
        const SelectableResource& value = m_values[static_cast<std::size_t>(i)];
        // The id and label are searched as one text, so a query may run across the boundary.
        if (query.isEmpty() ||
            (value.id + QLatin1Char(' ') + value.label).toLower().contains(query)) {
            m_visible.push_back(i);
        }
    }
}

std::vector<SelectableResource> ResourceSelectionModel::visibleValues() const
{
    std::vector<SelectableResource> visible;
    visible.reserve(m_visible.size());
    for (int i : m_visible) {
        visible.push_back(m_values[static_cast<std::size_t>(i)]);
    }
    return visible;
}

void ResourceSelectionModel::selectAll()
{
    // Works on a copy and hands it over once, so listeners hear one change however many ids are
    // added.
    QSet<QString> selected = m_selected;
    for (const SelectableResource& value : m_values) {
        selected.insert(value.id);
    }
    setSelected(std::move(selected));
}

void ResourceSelectionModel::clear()
{
    QSet<QString> selected = m_selected;
    for (const SelectableResource& value : m_values) {
        selected.remove(value.id);
    }
    setSelected(std::move(selected));
}

void ResourceSelectionModel::changeSelection(QSet<QString> selected)
{
    m_selected = std::move(selected);
    announceAllRowsChecked();
    emit selectedChanged();
}

void ResourceSelectionModel::announceAllRowsChecked()
{
    // With no visible row there is no valid index to announce. With 3 visible rows the range is 0
    // to 2; all are announced because the sets are not compared id by id.
    if (!m_visible.empty()) {
        emit dataChanged(index(0), index(static_cast<int>(m_visible.size()) - 1),
                         {Qt::CheckStateRole});
    }
}

int ResourceSelectionModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_visible.size());
}

QVariant ResourceSelectionModel::data(const QModelIndex& index, int role) const
{
    // Also refuses a row past the end, which would otherwise read outside m_visible, for instance
    // with an index kept from before the filter shrank the list.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    // A row is looked up in two steps: with m_visible {0, 3}, row 1 is m_values[3].
    const SelectableResource& value =
        m_values[static_cast<std::size_t>(m_visible[static_cast<std::size_t>(index.row())])];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return value.label;
    case Qt::CheckStateRole:
        return m_selected.contains(value.id) ? Qt::Checked : Qt::Unchecked;
    case idRole:
        return value.id;
    default:
        return {};
    }
}

bool ResourceSelectionModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::CheckStateRole ||
        !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return false;
    }
    const QString& id =
        m_values[static_cast<std::size_t>(m_visible[static_cast<std::size_t>(index.row())])].id;
    QSet<QString> selected = m_selected;
    // Anything but Checked, a partial check included, removes the id.
    if (value.value<Qt::CheckState>() == Qt::Checked) {
        selected.insert(id);
    } else {
        selected.remove(id);
    }
    setSelected(std::move(selected));
    return true;
}

Qt::ItemFlags ResourceSelectionModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    // Rows are not selectable in the view's sense; the check mark alone carries the choice.
    return Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemNeverHasChildren;
}

ResourceSelection::ResourceSelection(const QString& title, QWidget* parent)
    : QWidget(parent), m_model(new ResourceSelectionModel(this)), m_filter(new QLineEdit)
{
    // The style sheet below finds the panel by this name, and a plain QWidget subclass paints a
    // style sheet background only with WA_StyledBackground. HexArgb keeps the halved opacity in
    // the colour text.
    setObjectName(QStringLiteral("resourceSelection"));
    setAttribute(Qt::WA_StyledBackground);
    const QColor fill =
        ui::withOpacity(ui::semanticColor(ui::SemanticColor::quaternaryFill, palette()), 0.5);
    setStyleSheet(QStringLiteral("#resourceSelection { background: %1; border-radius: 8px; }")
                      .arg(fill.name(QColor::HexArgb)));

    auto* heading = new QLabel(title);
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(ui::textStyleFont(ui::TextStyle::headline, heading->font()));
    auto* selectAll = new QPushButton(QStringLiteral("Select all"));
    selectAll->setObjectName(QStringLiteral("selectAllResources"));
    auto* clear = new QPushButton(QStringLiteral("Clear"));
    clear->setObjectName(QStringLiteral("clearResources"));
    auto* header = new QHBoxLayout;
    header->addWidget(heading);
    header->addStretch();
    header->addWidget(selectAll);
    header->addWidget(clear);

    m_filter->setObjectName(QStringLiteral("resourceFilter"));
    m_filter->setPlaceholderText(QStringLiteral("Filter"));
    m_filter->setClearButtonEnabled(true);

    auto* list = new QListView;
    list->setObjectName(QStringLiteral("resourceList"));
    list->setModel(m_model);
    list->setMinimumHeight(80);
    list->setMaximumHeight(240);
    list->setSpacing(3);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setAccessibleName(title);

    // Installing the layout on the panel gives the widgets created above their parent, and with it
    // their owner.
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    layout->addLayout(header);
    layout->addWidget(m_filter);
    layout->addWidget(list);

    connect(selectAll, &QPushButton::clicked, m_model, &ResourceSelectionModel::selectAll);
    connect(clear, &QPushButton::clicked, m_model, &ResourceSelectionModel::clear);
    // textEdited reports typing but not setText, so the write-back below does not come round as a
    // new search.
    connect(m_filter, &QLineEdit::textEdited, m_model, &ResourceSelectionModel::setSearch);
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        // Typing also resets the model, with the text already equal. Setting it again would move
        // the cursor to the end while the owner edits in the middle.
        if (m_filter->text() != m_model->search()) {
            m_filter->setText(m_model->search());
        }
    });
}

} // namespace quorvel::app::connectors

#include "moc_ResourceSelection.cpp"
