#pragma once

// The audit log's rows: the events shown, by their position in the model's list (two events may
// share an identity, so rows are never keyed by it), and the state their names come from. Each
// column is one AuditColumn; cells are made when asked for, so only the rows on screen cost
// anything (each timestamp is formatted once). Tooltips are plain text made safe for the
// rich-text tooltip, and absent where they would be empty. Nothing is selectable or editable.
//
// Threads: main thread only.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <QAbstractTableModel>
#include <QFontMetrics>
#include <QHash>
#include <QLocale>
#include <QTimeZone>

#include "app/operations/AuditLog.h"
#include "app/ui/ComputerTimeZone.h"
#include "app/ui/DisplayHelpers.h"

namespace quorvel::app::operations {

class AuditTableModel final : public QAbstractTableModel
{
public:
    // What happened in a row, in the pill's word (auditOutcome()).
    static constexpr int decisionRole = Qt::UserRole + 1;

    // The Action cell as drawn: the flag, then what was asked for, then why it ended so.
    struct ShownAction
    {
        bool flagged = false;     // "Check the name": the flag's symbol is drawn
        bool flagInWords = false; // and its words, when the whole operation fits beside them
        QString operation;        // whole, or a server tool's name cut in its middle
        QString reason;           // " · " and the reason, cut at its end; empty when no room
    };

    explicit AuditTableModel(QObject* parent = nullptr);

    // Replaces the rows: `rows` are positions in `events`, in the order shown.
    void setContent(std::shared_ptr<const std::vector<core_client::AuditEvent>> events,
                    std::shared_ptr<const core_client::CoreState> state, std::vector<int> rows);
    // The rows over `events`, a list that continues the one shown by dropping its `dropped`
    // oldest events: the rows of those go, the others stay as they are (the same events at new
    // positions), and `added` (positions in `events`, newest first) join above them. Costs what
    // changed, where setContent() makes every row again. False, and nothing changed, when the
    // rows of the dropped events are not the last rows.
    bool continueWith(std::shared_ptr<const std::vector<core_client::AuditEvent>> events,
                      std::size_t dropped, std::vector<int> added);
    // Names follow the new state; the rows stay.
    void setState(std::shared_ptr<const core_client::CoreState> state);

    const std::shared_ptr<const std::vector<core_client::AuditEvent>>& events() const
    {
        return m_events;
    }
    const std::vector<int>& rows() const { return m_rows; }
    const core_client::AuditEvent* eventAt(int row) const;
    // The resource cell of `row` as the table draws it `width` pixels wide in `metrics`' font:
    // escaped, cut in its middle as ui::elidedName() cuts, never where it differs from the
    // paths of the rows around it (which the owner reads beside it), nor at a "..". Where no
    // such cut fits, one that keeps the ".." and the end; only where none fits, Qt's middle cut.
    QString shownResource(int row, const QFontMetrics& metrics, int width) const;
    // The Action cell of `row` drawn `width` pixels wide in `metrics`' font, `flagWidth` of them
    // taken by the flag's symbol when the row is flagged. The flag never pushes the name out: its
    // words give way first, then the reason; a server tool's name is cut in its middle, never
    // where it differs from the tool names of the rows around it.
    ShownAction shownAction(int row, const QFontMetrics& metrics, int width, int flagWidth) const;
    // Another text cell drawn `width` pixels wide: cut at its end, except that a text showing an
    // escape ("⟦U+202E⟧") is cut in its middle around its escapes, as ui::elidedName() cuts, so
    // that the mark of a character that turns the text around stays where a cut keeping it fits.
    static QString shownText(const QString& text, const QFontMetrics& metrics, int width);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::shared_ptr<const std::vector<core_client::AuditEvent>> m_events;
    std::shared_ptr<const core_client::CoreState> m_state;
    std::vector<int> m_rows;
    // Time texts by timestamp: formatting a date is by far the dearest cell, and a refreshed list
    // repeats most of the previous one's timestamps. Bounded; emptied when full.
    mutable std::unordered_map<std::string, QString> m_timeTexts;
    // What the owner should know of each server tool name shown ("" for nothing), against the
    // tool names of the state.
    QString toolWarning(const QString& tool) const;
    mutable QHash<QString, QString> m_toolWarnings;
    // The name of a record an event names (its connector, folder, profiles, credential) as the
    // screens show it, with what the owner should know of it; kept by kind and id.
    ui::ShownName shownName(ui::NamedRecord kind, const std::optional<std::string>& id) const;
    // A resource as the rows show it: escaped, and escaped further where it passes for another
    // (ui::visibleLookAlike()); its look-alike key; whether it is flagged on its own.
    struct ResourceText
    {
        QString shown;
        QString marked;
        QString key;
        bool flagged = false;
    };
    ResourceText resourceText(const core_client::AuditEvent& event) const;
    // Whether the resource of `row` is flagged on its own or reads like a different resource of
    // the rows around it, which the owner reads beside it.
    bool resourceLooksAlike(int row) const;
    mutable QHash<QString, ResourceText> m_resourceTexts;
    // Whether any of those names looks like another of its kind or mixes writing systems.
    bool namesFlagged(const core_client::AuditEvent& event) const;
    // Whether the Action cell carries "Check the name": its tool, its path or those names.
    bool actionFlagged(int row, const core_client::AuditEvent& event) const;
    mutable QHash<QString, ui::ShownName> m_shownNames;
    // Looked up once: asking for the system's zone reads the zone database.
    const QLocale m_locale;
    const QTimeZone m_zone = ui::computerTimeZone();
};

} // namespace quorvel::app::operations
