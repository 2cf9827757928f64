#pragma once

// A time zone picker that also takes typing: an editable list of the zones this computer knows,
// each shown with its offset from UTC, whose completion lists every zone whose identifier holds
// what was typed (any case, anywhere in it). The text is the zone's identifier (the IANA name
// the core stores); text that names no zone stays as typed, for the caller to check or send.
//
// Threads: main thread only.

#include <functional>

#include <QComboBox>
#include <QDateTime>

namespace quorvel::app::ui {

class TimeZoneField final : public QComboBox
{
public:
    // Offsets are those in force at `reference`.
    explicit TimeZoneField(const QDateTime& reference = QDateTime::currentDateTimeUtc(),
                           QWidget* parent = nullptr);

    QString zone() const;
    // Shows the zone without calling the edit handler.
    void setZone(const QString& zone);
    // Called with the new text whenever the owner types or picks a zone.
    void setEditHandler(std::function<void(const QString&)> handler);

    // "UTC+05:30", "UTC-04:00", "UTC+00:00".
    static QString offsetText(int secondsFromUtc);

private:
    void edited(const QString& text);

    std::function<void(const QString&)> m_handler;
};

} // namespace quorvel::app::ui
