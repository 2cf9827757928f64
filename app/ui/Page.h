#pragma once

// The frame of a destination: a header with the title, the subtitle, the selected agent profile's
// badge (when asked for) and an actions area, above the page's content. The badge follows the
// model's selection and state at once. The page's window title is its title, for the navigation
// container to show.
//
// Threads: main thread only. The model must outlive the page or be a QObject parent of it (the
// page observes it through a QPointer).

#include <optional>

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "app/ui/Capsule.h"
#include "app/ui/DisplayHelpers.h"
#include "core_client/records/AccessRecords.h"

class QBoxLayout;
class QResizeEvent;
class QScrollArea;
class QVBoxLayout;

namespace quorvel::app {
class AppModel;
} // namespace quorvel::app

namespace quorvel::app::ui {

class ElidedLabel;

// The selected agent profile (green dot and name) or "Select a Profile" (orange).
class ProfileContextBadge final : public Capsule
{
public:
    explicit ProfileContextBadge(QWidget* parent = nullptr);

    // The selected profile's name as shownRecordName() gives it; a warning about the name is
    // marked beside it and said in the tooltip.
    void setProfile(const std::optional<ShownName>& profile);

    QString text() const;
    QColor dotColor() const { return m_dotColor; }

private:
    QLabel* m_dot;
    // Cut at its end in a narrow header; the whole name is in its tooltip.
    ElidedLabel* m_text;
    QColor m_dotColor;
};

class Page final : public QWidget
{
public:
    enum class Body
    {
        fixed,
        // The content scrolls up and down under the fixed header and is laid out to the width
        // of the page: never a horizontal scroll bar.
        verticalScroll,
    };

    struct Options
    {
        QString title;
        QString subtitle;
        bool showsProfileContext = false;
        QWidget* actions = nullptr; // owned by the page; may be null
        QWidget* content = nullptr; // owned by the page; may be null
        Body body = Body::fixed;
    };

    Page(AppModel* model, Options options, QWidget* parent = nullptr);
    // Takes ownership of actions and content (either may be null).
    Page(AppModel* model, const QString& title, const QString& subtitle, bool showsProfileContext,
         QWidget* actions, QWidget* content, QWidget* parent = nullptr);

    // The scroll area of a scrolling body, else null.
    QScrollArea* scrollArea() const { return m_scrollArea; }
    // Whether the title, subtitle and actions scroll with a scrolling body: on a page too short
    // for them to stay above it (a small screen, a large scale factor), where they would leave
    // the body a few lines.
    bool headerScrolls() const { return m_headerScrolls; }

    // Null when the page shows no profile context.
    ProfileContextBadge* badge() const { return m_badge; }

    // With its actions beside the title, only the width the header needs with them below it: a
    // page narrower than both puts them there, so a window made narrow in one step is not held
    // at the wide header's width.
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateBadge();
    // Beside the title while both fit, else the actions go on a line of their own below it.
    void arrangeHeader(int width);
    // Above the body, or at the top of a scrolling body while the page is short.
    void placeHeader(int height);

    QPointer<AppModel> m_model;
    QBoxLayout* m_header = nullptr;
    QBoxLayout* m_titleLine = nullptr;
    QWidget* m_actions = nullptr;
    ProfileContextBadge* m_badge = nullptr;
    QScrollArea* m_scrollArea = nullptr;
    QWidget* m_headerBox = nullptr;
    QVBoxLayout* m_column = nullptr;
    QVBoxLayout* m_scrolledColumn = nullptr;
    bool m_headerScrolls = false;
};

// Fills `host` with `page` from edge to edge and gives `host` the page's window title: how each
// destination's view shows its page.
void hostPage(QWidget* host, Page* page);

} // namespace quorvel::app::ui
