#pragma once

// The filterable multi-select list with which the service forms choose the resources (mailboxes,
// labels, conversations) a connector may reach. ResourceSelectionModel holds the resources, the
// filter and the form's selection; it lists only the rows the filter lets through, each checkable.
// "Select all" and "Clear" act on every resource, hidden ones included, and "Clear" keeps the
// selected ids that are not among the resources (saved grants discovery did not return).
// ResourceSelection is the panel that shows it. Nothing is sent from here: the form turns the
// selection into grants when it saves.
//
// Threads: main thread only.

#include <vector>

#include <QAbstractListModel>
#include <QSet>
#include <QString>
#include <QWidget>

class QLineEdit;

namespace quorvel::app::connectors {

struct SelectableResource
{
    QString id; // distinct within one list
    QString label;
};

class ResourceSelectionModel final : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role
    {
        idRole = Qt::UserRole + 1,
    };

    explicit ResourceSelectionModel(QObject* parent = nullptr);

    void setValues(std::vector<SelectableResource> values);
    const std::vector<SelectableResource>& values() const { return m_values; }

    void setSelected(QSet<QString> selected);
    const QSet<QString>& selected() const { return m_selected; }

    void setSearch(const QString& search);
    const QString& search() const { return m_search; }

    // The resources the filter lets through, in the order given.
    std::vector<SelectableResource> visibleValues() const;

    void selectAll();
    void clear();

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    void selectedChanged();

private:
    void refilter();
    void announceAllRowsChecked();
    void changeSelection(QSet<QString> selected);

    std::vector<SelectableResource> m_values;
    QSet<QString> m_selected;
    QString m_search;
    std::vector<int> m_visible; // indexes into m_values
};

class ResourceSelection final : public QWidget
{
public:
    explicit ResourceSelection(const QString& title, QWidget* parent = nullptr);

    ResourceSelectionModel& model() { return *m_model; }

private:
    ResourceSelectionModel* m_model;
    QLineEdit* m_filter;
};

} // namespace quorvel::app::connectors
