#pragma once

// A coloured capsule naming a status word as the core writes it ("awaiting_upload" shows as
// "Awaiting Upload"), or showing a screen's own status text exactly as written ("Needs program
// review", "configured"). The colour is chosen from the raw word by exact comparison; words
// outside the table show in the secondary colour.

#include <QLabel>
#include <QStringView>

#include "app/ui/Capsule.h"
#include "app/ui/Theme.h"

namespace quorvel::app::ui {

// green, red, orange or secondary: the colour table of status words.
SemanticColor statusColor(QStringView word);
// "_" becomes a blank, then every word gets an upper-case first letter and lower-case rest.
QString statusDisplayText(QStringView word);

// How the pill words its text: a core status word is capitalised word by word; a screen's own
// text keeps the case it was written in.
enum class StatusWording
{
    coreWord,
    asGiven,
};

class StatusPill final : public Capsule
{
public:
    explicit StatusPill(const QString& word, StatusWording wording = StatusWording::coreWord,
                        QWidget* parent = nullptr);

    SemanticColor tone() const { return m_tone; }
    QString text() const;

private:
    SemanticColor m_tone;
    QLabel* m_label;
};

} // namespace quorvel::app::ui
