#pragma once

// The profile rate limit page: a form holding a copy of the selected agent profile's aggregate
// MCP budget (on/off, units, window), loaded when the page is built and when the sidebar's
// profile changes, never by a state install, and sent whole by "Apply Rate Limit" (or Return).
// Values load as stored, also outside the steppers' ranges, and go back unchanged unless stepped.
//
// Threads: main thread only. The model outlives the page; operations the page starts hold it
// through a QPointer.

#include <cstdint>

#include <QPointer>
#include <QWidget>

#include "app/ui/PageContext.h"

class QPushButton;

namespace quorvel::app::ui {
class ContentCard;
class ToggleSwitch;
class ValueStepper;
} // namespace quorvel::app::ui

namespace quorvel::app::access {

class RateLimitsView final : public QWidget
{
public:
    explicit RateLimitsView(const ui::PageContext& context, QWidget* parent = nullptr);

    bool enabled() const { return m_enabled; }
    std::int64_t units() const { return m_units; }
    std::int64_t windowSeconds() const { return m_windowSeconds; }

    void apply();
    // The form differs from the selected profile's stored limit, or a stepper holds a number
    // typed and not yet taken: quitting asks first.
    bool hasEdits() const;

private:
    void loadProfile();
    void showForm();
    void refresh();

    QPointer<AppModel> m_model;
    bool m_enabled = false;
    std::int64_t m_units = 100;
    std::int64_t m_windowSeconds = 60;
    ui::ToggleSwitch* m_enabledSwitch;
    ui::ValueStepper* m_unitsStepper;
    ui::ValueStepper* m_windowStepper;
    QPushButton* m_apply;
    ui::ContentCard* m_noProfileCard;
    ui::ContentCard* m_formCard;
    ui::ContentCard* m_helpCard;
};

} // namespace quorvel::app::access
