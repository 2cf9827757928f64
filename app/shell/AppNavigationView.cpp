/*
 * Builds the window's main view: a sidebar of destinations, foldable groups, a profile picker and
 * a status footer, beside one page at a time. A user action that would leave the page goes through
 * leavePageThen(), which may first ask about unsaved typing; setSelection() and setExpandedGroup()
 * then record the new state and refresh the page or the rows. The model's signals come back
 * through the update methods, which write to the list and picker with signals guarded, so that
 * their own changes don't read as choices. m_selection, not the list's highlight, says which page
 * is shown, and syncListSelection() brings the list back to it. The constructor builds the sidebar
 * before the first update, since the updates write to its widgets.
 */
#include "app/shell/AppNavigationView.h"

#include <algorithm>

#include <limits>
#include <map>

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/shell/ConfigurationModeSidebarControl.h"
#include "app/shell/UpdateController.h"
#include "app/ui/Capsule.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/ElidingComboBox.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/EmptyState.h"
#include "app/ui/OutsideText.h"
#include "app/ui/Page.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/Theme.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/WrappingLabel.h"

namespace quorvel::app::shell {

namespace {

// The sidebar never gets narrower than this, whatever the window.
constexpr int sidebarMinimumWidth = 200;

} // namespace

using ui::plainLabel;
using ui::plainToolTip;
using ui::setSymbol;
using ui::setTextColor;
using ui::setTextStyle;
using ui::symbolLabel;

namespace {

// A list item uses up to three roles from here: this one for a destination, + 1 for the group a
// header opens, + 2 for the group a row belongs to. A role that was not set reads back as an
// invalid QVariant, and the loops over the list tell the kinds of item apart by that. The picker's
// item has only + 2, the gap none.
constexpr int destinationRole = Qt::UserRole;

const char* const destinationProperty = "quorvelDestination";

// The destinations that act on the selected agent profile and are disabled without one.
bool needsSelectedProfile(AppDestination destination)
{
    // A destination outside the groups has no group to compare equal to, so it stays enabled.
    // agentProfiles is let through although the rest of its group needs a profile, which leaves
    // one row of that group usable while nothing is selected.
    return configurationGroup(destination) == ConfigurationGroup::agent &&
           destination != AppDestination::agentProfiles;
}

// Adds two counts without wrapping round. A wrapped sum would be negative, and
// DestinationRow::setBadge() would then hide the badge just when the count is largest.
qint64 saturatingSum(std::int64_t first, std::int64_t second)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(first, second, &sum)) {
        // Addition overflows only when both numbers have the same sign, so the sign of the first
        // is enough to pick the limit: the maximum plus 1 stays at the maximum.
        return first > 0 ? std::numeric_limits<std::int64_t>::max()
                         : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// Draws a dot 8 by 8 in device-independent pixels. At a pixel ratio of 2 the pixmap holds 16 by 16
// real pixels, and setting the ratio lets the painter still work in a space of 8 by 8.
QPixmap dotPixmap(const QColor& color, qreal devicePixelRatio)
{
    QPixmap pixmap(QSize(8, 8) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // A new QPixmap starts with undefined contents, so the corners around the circle have to be
    // cleared before painting.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, 8, 8));
    return pixmap;
}

// One destination's sidebar row: symbol, title and (from 1 up) a red count badge.
class DestinationRow final : public QWidget
{
public:
    // The labels and the badge are made without a parent. Adding them to the layouts gives them
    // one, so the row owns the symbol, the title and the badge, and the badge owns its count.
    explicit DestinationRow(AppDestination destination, QWidget* parent = nullptr)
        : QWidget(parent), m_badge(new ui::Capsule(QColor(255, 59, 48))),
          m_count(plainLabel(QString()))
    {
        setProperty(destinationProperty, static_cast<int>(destination));
        const int size = QFontMetrics(font()).height();
        m_symbol = symbolLabel(symbol(destination), size, ui::SemanticColor::primary);
        // A narrow sidebar (a small screen at a large scale) shortens the title, never cuts it.
        auto* titleLabel = new ui::ElidedLabel;
        titleLabel->setFullText(title(destination));
        titleLabel->setObjectName(QStringLiteral("destinationTitle"));
        setTextStyle(m_count, ui::TextStyle::caption, true);
        QPalette white = m_count->palette();
        white.setColor(QPalette::WindowText, Qt::white);
        m_count->setPalette(white);
        auto* badgeLayout = new QHBoxLayout(m_badge);
        badgeLayout->setContentsMargins(6, 2, 6, 2);
        badgeLayout->addWidget(m_count);
        // Fixed in both directions, the capsule keeps to the size of its number; the stretch
        // before it takes the spare width and holds it at the right edge.
        m_badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 4, 8, 4);
        row->setSpacing(8);
        row->addWidget(m_symbol, 0, Qt::AlignVCenter);
        row->addWidget(titleLabel, 0, Qt::AlignVCenter);
        row->addStretch(1);
        row->addSpacing(4);
        row->addWidget(m_badge, 0, Qt::AlignVCenter);
        m_badge->hide();
        // The row lies on top of its list item, and it is the item that paints the selection. A
        // filled background here would cover that highlight.
        setAttribute(Qt::WA_TranslucentBackground);
    }

    void setBadge(qint64 count)
    {
        // Zero and negative counts hide the badge and clear its text. From 1 up the number is
        // written the way the user's locale groups digits, so 1200 reads "1,200" in US English.
        m_badge->setVisible(count >= 1);
        m_count->setText(count >= 1 ? QLocale().toString(count) : QString());
    }

    // Asks isHidden() rather than isVisible(): a badge in a window that is not yet on screen is
    // not visible, but it is hidden only when setBadge() or the constructor hid it.
    QString badgeText() const { return m_badge->isHidden() ? QString() : m_count->text(); }

private:
    QLabel* m_symbol;
    ui::Capsule* m_badge;
    QLabel* m_count;
};

// A plain button whose label is a chevron, the group's symbol and its title.
class GroupHeader final : public QPushButton
{
public:
    // The button has no text of its own, as child labels draw its face. That is why the accessible
    // name is set by hand and why sizeHint() is overridden.
    GroupHeader(const QString& title, QStringView symbolName, QWidget* parent = nullptr)
        : QPushButton(parent)
    {
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(title);
        // Removing the border also removes the native focus frame, so the second rule draws one
        // for keyboard users.
        setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; }"
                                     "QPushButton:focus { border: 2px solid palette(highlight); "
                                     "border-radius: 6px; }"));
        const int size = QFontMetrics(font()).height();
        m_chevron = new QLabel;
        m_chevron->setFixedWidth(12);
        m_chevron->setAlignment(Qt::AlignCenter);
        auto* symbolImage = symbolLabel(symbolName, size, ui::SemanticColor::primary);
        auto* titleLabel = new ui::ElidedLabel;
        setTextStyle(titleLabel, ui::TextStyle::body, true);
        titleLabel->setFullText(title);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 4, 8, 4);
        row->setSpacing(8);
        row->addWidget(m_chevron, 0, Qt::AlignVCenter);
        row->addWidget(symbolImage, 0, Qt::AlignVCenter);
        row->addWidget(titleLabel, 0, Qt::AlignVCenter);
        row->addStretch(1);
        setMinimumHeight(row->sizeHint().height());
        // Needs m_chevron, so it comes after the label is made. It is only a starting value:
        // rebuildSidebar() sets each header from m_expandedGroup.
        setExpanded(false);
    }

    void setExpanded(bool expanded)
    {
        // The chevron is measured with the caption font, smaller than the title's. The accessible
        // description set with it tells a screen reader what the chevron shows to the eye.
        const int size = QFontMetrics(ui::textStyleFont(ui::TextStyle::caption, font())).height();
        setSymbol(m_chevron, expanded ? u"chevron.down" : u"chevron.right", size,
                  ui::semanticColor(ui::SemanticColor::secondary, palette()));
        setAccessibleDescription(expanded ? QStringLiteral("Expanded")
                                          : QStringLiteral("Collapsed"));
    }

    // QPushButton would measure its own text, which is empty here. The layout's hint covers the
    // chevron, symbol and title, and addWidgetItem() takes the item's height from it.
    QSize sizeHint() const override { return layout()->sizeHint(); }

private:
    QLabel* m_chevron;
};

// The sidebar's list. Its rows are widgets, and a list view without a horizontal scroll bar
// narrows its contents to the viewport only after it has placed them: without a second pass a
// narrower window leaves each row as wide as before, reaching past the sidebar's edge.
// It is as high as its shown rows: the sidebar scrolls as a whole, its footer with it, so that a
// short window (or a large scale factor) never squeezes the destinations into a scroll area of
// their own a few rows high.
class SidebarList final : public QListWidget
{
public:
    using QListWidget::QListWidget;

    QSize sizeHint() const override
    {
        return QSize(QListWidget::sizeHint().width(), contentHeight());
    }
    // The same height as the hint, so a layout cannot squeeze the list below its rows. The width
    // may go down to 0, which leaves the sidebar's own minimum in charge.
    QSize minimumSizeHint() const override { return QSize(0, contentHeight()); }

    // Sums the frame, the shown rows' size hints and the spacing above and below each. With no
    // frame and no spacing, two rows of 24 and the gap of 10 give 58; hiding one row gives 34. Qt
    // does not ask again by itself when a row is hidden, so whoever hides rows must call
    // updateGeometry(), as rebuildSidebar() does.
    int contentHeight() const
    {
        int height = 2 * frameWidth();
        for (int index = 0; index < count(); ++index) {
            if (!item(index)->isHidden()) {
                height += item(index)->sizeHint().height() + 2 * spacing();
            }
        }
        return height;
    }

protected:
    void updateGeometries() override
    {
        // The base call comes first because it settles the viewport, and the row widgets are then
        // placed against its new width.
        QListWidget::updateGeometries();
        updateEditorGeometries();
    }
};

// The message line's rounded, lightly filled background.
class MessageLine final : public QWidget
{
public:
    using QWidget::QWidget;

    // As high as the shown message needs at the width given, never below one line: a wrapping
    // label's own minimum is measured at a few characters' width, far taller than it needs.
    bool hasHeightForWidth() const override { return true; }
    // Only the widget on top of the stack counts, so a hidden long message does not keep the line
    // tall while the update button is shown. With the minimum of 32 that makeFooter() sets, a
    // message needing 48 at this width gives 48, and one needing 16 gives 32. Without a stack the
    // minimum alone is returned.
    int heightForWidth(int width) const override
    {
        int height = minimumHeight();
        const auto* stack = qobject_cast<const QStackedLayout*>(layout());
        if (const QWidget* shown = stack ? stack->currentWidget() : nullptr) {
            height = std::max(height, shown->hasHeightForWidth() ? shown->heightForWidth(width)
                                                                 : shown->sizeHint().height());
        }
        return height;
    }
    QSize sizeHint() const override
    {
        // At a width of 0 there is nothing to wrap against, so the base class's hint stands in
        // until the line has a width of its own.
        const int width = this->width() > 0 ? this->width() : QWidget::sizeHint().width();
        return QSize(QWidget::sizeHint().width(), heightForWidth(width));
    }
    QSize minimumSizeHint() const override { return QSize(0, minimumHeight()); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The colour is looked up at each paint, so a changed palette shows with the next repaint.
        painter.setBrush(
            ui::withOpacity(ui::semanticColor(ui::SemanticColor::quaternaryFill, palette()), 0.65));
        painter.drawRoundedRect(QRectF(rect()), 7, 7);
    }
};

// Stands in for a page whose screens are not part of this build yet.
QWidget* placeholderPage(AppDestination destination, AppModel* model)
{
    // The stretches of 1 and 2 put the content above the middle: of 300 spare pixels, 100 go above
    // it and 200 below. The page is returned without a parent, and showPage() gives it one by
    // adding it to the detail layout.
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->addStretch(1);
    column->addWidget(new ui::EmptyState(title(destination), symbol(destination)));
    column->addStretch(2);
    auto* page = new ui::Page(model, title(destination), QString(),
                              needsSelectedProfile(destination), nullptr, content);
    page->setObjectName(QStringLiteral("page.") + rawValue(destination));
    return page;
}

// Stands in for a sheet whose screens are not part of this build yet.
QDialog* placeholderSheet(QWidget* parent, const QString& heading, const QString& text)
{
    auto* sheet = new QDialog(parent);
    // The sheet deletes itself once closed, so a caller must not hold it by a plain pointer beyond
    // that.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(heading);
    auto* headingLabel = plainLabel(heading);
    setTextStyle(headingLabel, ui::TextStyle::title2, true);
    auto* textLabel = plainLabel(text);
    textLabel->setWordWrap(true);
    setTextColor(textLabel, ui::SemanticColor::secondary);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    // The Close button has the reject role, so the box emits rejected() for it. Without this
    // connection a click on it would do nothing.
    QObject::connect(buttons, &QDialogButtonBox::rejected, sheet, &QDialog::reject);
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(24, 24, 24, 18);
    column->setSpacing(12);
    column->addWidget(headingLabel);
    column->addWidget(textLabel);
    column->addStretch(1);
    column->addWidget(buttons);
    sheet->resize(460, 220);
    return sheet;
}

// Runs an operation of the model as a task of its own; the model reports its failures.
QCoro::Task<void> runDetached(QPointer<AppModel> model,
                              std::function<QCoro::Task<void>(AppModel&)> operation)
{
    // A QCoro task starts at once and runs on when the returned task object is dropped, as the
    // callers here do. The pointer and the operation are taken by value, so the coroutine's frame
    // holds its own copies across a suspension, when the caller's are long gone. A null or already
    // deleted model makes the call do nothing.
    try {
        if (model) {
            co_await operation(*model);
        }
    } catch (...) {
        // A top-level task: nothing may escape it.
    }
}

} // namespace

QString AppNavigationView::coreStatusText(AppModel::CoreConnectionState state)
{
    // There is no default case, so a compiler can warn when a state is added and not handled here.
    // The return after the switch covers only a value that matches no enumerator, with a null
    // string.
    switch (state) {
    case AppModel::CoreConnectionState::connecting:
        return QStringLiteral("Connecting to local core");
    case AppModel::CoreConnectionState::connected:
        return QStringLiteral("Local core connected");
    case AppModel::CoreConnectionState::reconnecting:
        return QStringLiteral("Reconnecting to local core");
    case AppModel::CoreConnectionState::unavailable:
        return QStringLiteral("Core unavailable");
    }
    return {};
}

// m_model and m_updates are read from m_options after the argument was moved into it. Members are
// initialised in the order the class declares them, so m_options must stay declared before both.
AppNavigationView::AppNavigationView(Options options, QWidget* parent)
    : QWidget(parent), m_options(std::move(options)), m_model(m_options.model),
      m_updates(m_options.updates)
{
    m_feedbackAction = new QAction(QStringLiteral("Feedback"), this);
    m_feedbackAction->setObjectName(QStringLiteral("feedbackAction"));
    m_feedbackAction->setToolTip(plainToolTip(QStringLiteral("Send feedback to the Quorvel team")));
    connect(m_feedbackAction, &QAction::triggered, this, [this] { showFeedback(); });
    // updateFooter() enables and disables this action, so it has to exist before the first update
    // at the end of the constructor.
    m_refreshAction = new QAction(QStringLiteral("Refresh"), this);
    m_refreshAction->setObjectName(QStringLiteral("refreshToolbarAction"));
    m_refreshAction->setToolTip(plainToolTip(QStringLiteral("Refresh")));
    connect(m_refreshAction, &QAction::triggered, this,
            [this] { runDetached(m_model, [](AppModel& model) { return model.refresh(); }); });
    const int iconSize = QFontMetrics(font()).height() + 2;
    const QColor iconColor = ui::semanticColor(ui::SemanticColor::primary, palette());
    m_feedbackAction->setIcon(
        QIcon(ui::symbolPixmap(u"bubble.left", iconSize, iconColor, devicePixelRatioF())));
    m_refreshAction->setIcon(
        QIcon(ui::symbolPixmap(u"arrow.clockwise", iconSize, iconColor, devicePixelRatioF())));

    // The column that holds the current page. showPage() swaps pages in m_detailLayout, while the
    // column itself stays in the splitter, so its width survives a change of page.
    m_detail = new QWidget;
    m_detail->setObjectName(QStringLiteral("detailColumn"));
    m_detailLayout = new QVBoxLayout(m_detail);
    m_detailLayout->setContentsMargins(0, 0, 0, 0);

    auto* splitter = new QSplitter(Qt::Horizontal);
    m_splitter = splitter;
    // Without this, dragging the handle far enough would fold the sidebar or the page away
    // completely.
    splitter->setChildrenCollapsible(false);
    splitter->setHandleWidth(1);
    // Creates the list, the picker and, through makeFooter(), the footer's widgets. The update
    // methods use these pointers without a null check, so this must run before any of them.
    m_sidebar = makeSidebar();
    splitter->addWidget(m_sidebar);
    splitter->addWidget(m_detail);
    // With factors 0 and 1, extra window width goes to the page and the sidebar keeps its own.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({m_sidebarWidth, 970});
    // m_sidebarWidth is the width the user wants, not the one on screen. A position reported while
    // fitSidebar() works is left out; otherwise a sidebar narrowed by a small window would not
    // grow back when the window does.
    connect(splitter, &QSplitter::splitterMoved, this, [this](int position) {
        if (!m_fitting) {
            m_sidebarWidth = position;
        }
    });
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter);

    // The view also works without a model: nothing is connected, and the update methods fall back
    // to an empty state.
    if (m_model) {
        connect(m_model, &AppModel::stateChanged, this, [this] {
            // Runs first, so that the rows and the picker after it already see the profile it
            // selected.
            chooseFirstProfile();
            updateRows();
            updatePicker();
            updateFooter();
        });
        connect(m_model, &AppModel::selectedAccessProfileIDChanged, this, [this] {
            // A change of selection from anywhere counts as the choice. If the selection is
            // cleared later, chooseFirstProfile() does not fill it again.
            m_profileChoiceMade = true;
            updateRows();
            updatePicker();
        });
        connect(m_model, &AppModel::inboxAttentionCountChanged, this, [this] { updateRows(); });
        connect(m_model, &AppModel::isBusyChanged, this, [this] { updateFooter(); });
        connect(m_model, &AppModel::coreConnectionStateChanged, this, [this] { updateFooter(); });
        connect(m_model, &AppModel::statusMessageChanged, this, [this] { updateMessageLine(); });
        connect(m_model, &AppModel::showingOnboardingChanged, this,
                [this] { updateOnboardingSheet(); });
    }
    // The first fill. rebuildSidebar() hides the rows of closed groups, and chooseFirstProfile()
    // comes before the updates that depend on a profile. showPage() is last, so the first page is
    // built with the profile already chosen and finds the finished sidebar when it sets the tab
    // order.
    rebuildSidebar();
    chooseFirstProfile();
    updateRows();
    updatePicker();
    updateFooter();
    updateMessageLine();
    showPage();
}

void AppNavigationView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    fitSidebar();
}

// Narrows the sidebar when the window is short of room and widens it again up to the width the
// user chose. With a wanted width of 260, 1000 available pixels give 260, 620 give 220, and 599
// give 200, as the minimum wins over the page's room.
void AppNavigationView::fitSidebar()
{
    if (!m_splitter) {
        return;
    }
    // The page keeps at least this much before the sidebar gives up any of its width.
    constexpr int pageRoom = 400;
    const int available = m_splitter->width() - m_splitter->handleWidth();
    // The upper bound is raised to the minimum because std::clamp() is undefined when its upper
    // bound lies below its lower one.
    const int sidebar = std::clamp(available - pageRoom, sidebarMinimumWidth,
                                   std::max(m_sidebarWidth, sidebarMinimumWidth));
    if (m_splitter->sizes().value(0) == sidebar) {
        return;
    }
    m_fitting = true;
    // The page's share is held at 0 or more for a window narrower than the sidebar itself.
    m_splitter->setSizes({sidebar, std::max(0, available - sidebar)});
    m_fitting = false;
}

// Builds the sidebar around one flat list: headers, destinations, picker and caption are all plain
// items, and the roles on them say what belongs to which group. Rows are created once here;
// rebuildSidebar() later only hides and shows them. The result has no parent until the splitter
// takes it.
QWidget* AppNavigationView::makeSidebar()
{
    auto* sidebar = new QWidget;
    sidebar->setObjectName(QStringLiteral("sidebar"));
    // Narrow enough that a 600 px window leaves the page most of its width.
    sidebar->setMinimumWidth(sidebarMinimumWidth);
    // The sidebar's material: the window colour, a shade towards the text colour.
    sidebar->setAutoFillBackground(true);
    // Mixes 4 % of the text colour into the window colour, which works for light and dark themes
    // alike. White with black text gives 0.96 per channel, slightly darker; black with white text
    // gives 0.04, slightly lighter.
    QPalette material = sidebar->palette();
    const QColor window = material.color(QPalette::Window);
    const QColor text = material.color(QPalette::WindowText);
    material.setColor(QPalette::Window,
                      QColor::fromRgbF(window.redF() * 0.96 + text.redF() * 0.04,
                                       window.greenF() * 0.96 + text.greenF() * 0.04,
                                       window.blueF() * 0.96 + text.blueF() * 0.04));
    sidebar->setPalette(material);

    m_list = new SidebarList;
    m_list->setObjectName(QStringLiteral("sidebarList"));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // A fixed vertical policy makes the layout take SidebarList::sizeHint() as it is, so the list
    // is as high as its shown rows and needs no scroll bar of its own.
    m_list->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    QColor highlight = palette().color(QPalette::Highlight);
    // The alpha must survive into the style sheet, hence HexArgb below: 0.22 of 255 is 56, or 38
    // in hex, so a highlight of #0000ff is written as #380000ff.
    highlight.setAlphaF(0.22);
    m_list->setStyleSheet(
        QStringLiteral("QListWidget { background: transparent; outline: none; }"
                       "QListWidget::item { border: none; border-radius: 6px; margin: 0 8px; "
                       "padding: 0; color: palette(window-text); }"
                       "QListWidget::item:selected { background: %1; }"
                       "QListWidget::item:hover:!selected { background: transparent; }"
                       // The view's own focus frame is off; the current row shows the focus.
                       "QListWidget::item:focus { border: 2px solid palette(highlight); }")
            .arg(highlight.name(QColor::HexArgb)));
    connect(m_list, &QListWidget::itemSelectionChanged, this, [this] { listSelectionChanged(); });

    // Adds an item and lays a widget over it. A list view sizes a row by its item and not by the
    // widget on it, so the widget's height is copied into the item here; the width of 0 leaves the
    // row to fill the list. setItemWidget() hands the widget to the list.
    auto addWidgetItem = [this](QWidget* widget, Qt::ItemFlags flags) {
        auto* item = new QListWidgetItem(m_list);
        item->setFlags(flags);
        item->setSizeHint(QSize(0, widget->sizeHint().height()));
        m_list->setItemWidget(item, widget);
        return item;
    };
    // Returns the item so that the caller can tag it with memberOf(). The first four destinations
    // stay untagged, and rebuildSidebar() therefore leaves them shown whichever group is open.
    auto addDestination = [&](AppDestination destination) {
        auto* row = new DestinationRow(destination);
        row->setObjectName(QStringLiteral("row.") + rawValue(destination));
        auto* item = addWidgetItem(row, Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        item->setData(destinationRole, static_cast<int>(destination));
        item->setData(Qt::AccessibleTextRole, title(destination));
        item->setData(Qt::AccessibleDescriptionRole, QString());
        return item;
    };
    // A header is enabled but not selectable: it takes clicks without becoming the list's
    // selection. The click handler copies the group, since it runs long after the locals this
    // lambda refers to are gone.
    auto addHeader = [&](ConfigurationGroup group, const QString& headerTitle,
                         QStringView headerSymbol) {
        auto* header = new GroupHeader(headerTitle, headerSymbol);
        header->setObjectName(QStringLiteral("groupHeader.") + headerTitle);
        connect(header, &QPushButton::clicked, this, [this, group] { toggleGroup(group); });
        auto* item = addWidgetItem(header, Qt::ItemIsEnabled);
        item->setData(Qt::AccessibleTextRole, headerTitle);
        item->setData(destinationRole + 1, static_cast<int>(group));
        return item;
    };
    auto memberOf = [](QListWidgetItem* item, ConfigurationGroup group) {
        item->setData(destinationRole + 2, static_cast<int>(group));
    };

    for (AppDestination destination : {AppDestination::overview, AppDestination::inbox,
                                       AppDestination::jobs, AppDestination::audit}) {
        addDestination(destination);
    }
    // An empty item as spacing. It has none of the destination or group roles, so the loops that
    // read them pass over it, and with no flags it can be neither selected nor reached.
    auto* gap = new QListWidgetItem(m_list);
    gap->setFlags(Qt::NoItemFlags);
    gap->setSizeHint(QSize(0, 10));

    addHeader(ConfigurationGroup::agent, QStringLiteral("Agents & apps"),
              u"person.badge.shield.checkmark");
    auto* picker = new QWidget;
    picker->setObjectName(QStringLiteral("profilePickerRow"));
    // A long name is cut in its middle, its end in view, rather than clipped at the box's edge.
    m_picker = new ui::ElidingComboBox;
    m_picker->setObjectName(QStringLiteral("profilePicker"));
    m_picker->setAccessibleName(QStringLiteral("Profile"));
    // The box gives way to a narrow sidebar (its name cut, whole in its list) rather than
    // reaching past the sidebar's edge.
    m_picker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // The hint is measured from three characters rather than the longest name, and the Ignored
    // policy lets the box go below even that. Its real width comes from its stretch in the row.
    m_picker->setMinimumContentsLength(3);
    m_picker->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* pickerRow = new QHBoxLayout(picker);
    pickerRow->setContentsMargins(8, 2, 8, 2);
    pickerRow->setSpacing(8);
    pickerRow->addWidget(plainLabel(QStringLiteral("Profile")));
    pickerRow->addWidget(m_picker, 1);
    // activated() comes only from the user's own choice, even when the same entry is picked again,
    // and not from setCurrentIndex(). The first entry carries an empty id, so choosing it clears
    // the selected profile.
    connect(m_picker, &QComboBox::activated, this,
            [this](int index) { chooseProfile(m_picker->itemData(index).toString()); });
    // Tagged as a member, the picker is hidden and shown together with the agent group's rows.
    memberOf(addWidgetItem(picker, Qt::ItemIsEnabled), ConfigurationGroup::agent);
    for (AppDestination destination :
         {AppDestination::agentProfiles, AppDestination::connectors, AppDestination::workspaces,
          AppDestination::mcpCredentials, AppDestination::rateLimits,
          AppDestination::scheduledTasks, AppDestination::configurationMode}) {
        memberOf(addDestination(destination), ConfigurationGroup::agent);
    }
    addHeader(ConfigurationGroup::human, QStringLiteral("People & devices"), u"person.2");
    memberOf(addDestination(AppDestination::humanProfiles), ConfigurationGroup::human);
    addHeader(ConfigurationGroup::channels, QStringLiteral("Settings"), u"arrow.left.arrow.right");
    auto* caption = plainLabel(QStringLiteral("Connection methods"));
    caption->setObjectName(QStringLiteral("connectionMethodsCaption"));
    caption->setContentsMargins(10, 6, 8, 2);
    setTextStyle(caption, ui::TextStyle::caption);
    setTextColor(caption, ui::SemanticColor::secondary);
    memberOf(addWidgetItem(caption, Qt::NoItemFlags), ConfigurationGroup::channels);
    for (AppDestination destination :
         {AppDestination::networkMCP, AppDestination::accessCLI, AppDestination::networkMobile,
          AppDestination::configFiles}) {
        memberOf(addDestination(destination), ConfigurationGroup::channels);
    }

    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addSpacing(8);
    // The destinations and the footer scroll together; with room to spare the footer keeps to
    // the bottom.
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("sidebarScrollArea"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lets the content grow to the height of the viewport. Only then does the stretch between list
    // and footer have spare room with which to push the footer down.
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("sidebarContent"));
    content->setAutoFillBackground(false);
    auto* inner = new QVBoxLayout(content);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(0);
    inner->addWidget(m_list);
    inner->addStretch(1);
    inner->addWidget(makeFooter());
    scroll->setWidget(content);
    column->addWidget(scroll, 1);
    // A row reached by the keys comes into view, as it would in a list that scrolls itself.
    connect(m_list, &QListWidget::currentItemChanged, scroll,
            [this, scroll](QListWidgetItem* item) {
                // The item is null when the list loses its current row. Otherwise the row's centre
                // is mapped into the scrolled content, with half the row's height plus 4 as the
                // margin: a row of 24 gets 16 on either side of its centre, so the whole row shows
                // with a little space around it.
                if (item) {
                    const QRect row = m_list->visualItemRect(item);
                    const QPoint centre = m_list->mapTo(scroll->widget(), row.center());
                    scroll->ensureVisible(centre.x(), centre.y(), 0, row.height() / 2 + 4);
                }
            });
    return sidebar;
}

// Creates the widgets that updateFooter() and updateMessageLine() fill later. The texts and dot
// left empty here get their first values at the end of the constructor.
QWidget* AppNavigationView::makeFooter()
{
    auto* footer = new QWidget;
    footer->setObjectName(QStringLiteral("sidebarFooter"));
    auto* column = new QVBoxLayout(footer);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    setTextColor(divider, ui::SemanticColor::separator);
    column->addWidget(divider);

    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    m_statusDot = new QLabel;
    m_statusDot->setFixedWidth(30);
    m_statusDot->setAlignment(Qt::AlignCenter);
    m_statusText = plainLabel(QString());
    m_statusText->setObjectName(QStringLiteral("coreStatusText"));
    // The sidebar can be narrower than the longest status: it wraps rather than being cut.
    m_statusText->setWordWrap(true);
    setTextColor(m_statusText, ui::SemanticColor::secondary);
    statusRow->addWidget(m_statusDot, 0, Qt::AlignVCenter);
    statusRow->addWidget(m_statusText, 1, Qt::AlignVCenter);
    column->addLayout(statusRow);

    // Each switch passes the model operation it stands for; addAccessSwitch() supplies the shared
    // wiring. What the three switches show is decided in updateFooter().
    m_mcpSwitch = addAccessSwitch(column, QStringLiteral("MCP"),
                                  [](AppModel& model, bool on) { return model.setMCPEnabled(on); });
    m_cliSwitch = addAccessSwitch(column, QStringLiteral("CLI"),
                                  [](AppModel& model, bool on) { return model.setCLIEnabled(on); });
    m_mobileSwitch =
        addAccessSwitch(column, QStringLiteral("Mobile API"),
                        [](AppModel& model, bool on) { return model.setMobileAPIEnabled(on); });

    m_configurationMode =
        new ConfigurationModeSidebarControl(ConfigurationModeSidebarControl::Options{
            m_model, m_options.clock, m_options.now, m_options.tickInterval,
            [this](const QString& profileID) { openConfigurationModeSettings(profileID); }});
    column->addWidget(m_configurationMode);

    auto* messageLine = new MessageLine;
    messageLine->setObjectName(QStringLiteral("messageLine"));
    // One line high, and higher when the message needs more lines in a narrow sidebar.
    messageLine->setMinimumHeight(32);
    // The message and the update button share one place, and updateMessageLine() puts one of them
    // on top. MessageLine finds this stack through layout(), so it must remain the line's own
    // layout.
    m_messageStack = new QStackedLayout(messageLine);
    const int symbolSize = QFontMetrics(font()).height();
    m_messageRow = new QWidget;
    m_messageRow->setObjectName(QStringLiteral("statusMessageRow"));
    // Its height is the message line's to give (MessageLine::heightForWidth()).
    m_messageRow->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    auto* messageRow = new QHBoxLayout(m_messageRow);
    messageRow->setContentsMargins(0, 0, 8, 0);
    messageRow->setSpacing(8);
    messageRow->addWidget(
        symbolLabel(u"info.circle.fill", symbolSize, ui::SemanticColor::secondary, 30));
    // Read whole, however narrow the sidebar: the message is what an action did.
    auto* message = new ui::WrappingLabel;
    message->setTextFormat(Qt::PlainText);
    message->setObjectName(QStringLiteral("statusMessage"));
    setTextStyle(message, ui::TextStyle::caption);
    setTextColor(message, ui::SemanticColor::secondary);
    m_messageText = message;
    messageRow->addWidget(message, 1, Qt::AlignVCenter);
    m_messageStack->addWidget(m_messageRow);

    m_updateButton = new QPushButton;
    m_updateButton->setObjectName(QStringLiteral("checkForUpdates"));
    m_updateButton->setFlat(true);
    m_updateButton->setAccessibleName(QStringLiteral("Check for Updates"));
    m_updateButton->setStyleSheet(
        QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; }"));
    auto* updateRow = new QHBoxLayout(m_updateButton);
    updateRow->setContentsMargins(0, 0, 8, 0);
    updateRow->setSpacing(8);
    updateRow->addWidget(
        symbolLabel(u"arrow.triangle.2.circlepath", symbolSize, ui::SemanticColor::primary, 30));
    updateRow->addWidget(plainLabel(QStringLiteral("Check for Updates")));
    updateRow->addStretch(1);
    // Decides how the button looks, once, when the footer is built. The click handler asks again
    // before it uses the controller.
    const bool configured = m_updates && m_updates->isConfigured();
    m_updateButton->setEnabled(configured);
    m_updateButton->setToolTip(plainToolTip(
        configured ? QStringLiteral("Looks in the signed update feed for a newer version of "
                                    "Quorvel.")
                   : QStringLiteral("No signed update feed is configured in this development "
                                    "build")));
    connect(m_updateButton, &QPushButton::clicked, this, [this] {
        if (m_updates && m_updates->isConfigured()) {
            m_updates->checkForUpdates();
        }
    });
    m_messageStack->addWidget(m_updateButton);
    column->addWidget(messageLine);
    return footer;
}

// Adds one labelled switch to the footer. The handler keeps its own copy of the operation and
// starts it as a detached task on whichever model is set at that moment. updateFooter() takes the
// shown position from the model's state, so the state and not the click has the last word.
ui::ToggleSwitch*
AppNavigationView::addAccessSwitch(QVBoxLayout* column, const QString& switchTitle,
                                   std::function<QCoro::Task<void>(AppModel&, bool)> operation)
{
    auto* toggle = new ui::ToggleSwitch(switchTitle);
    toggle->setObjectName(QStringLiteral("accessSwitch.") + switchTitle);
    toggle->setToggleHandler([this, operation](bool on) {
        runDetached(m_model, [operation, on](AppModel& model) { return operation(model, on); });
    });
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(toggle, 0, Qt::AlignVCenter);
    row->addWidget(plainLabel(switchTitle), 1, Qt::AlignVCenter);
    column->addLayout(row);
    return toggle;
}

// With no selection the overview is the page shown, while syncListSelection() highlights no row at
// all.
AppDestination AppNavigationView::shownDestination() const
{
    return m_selection.value_or(AppDestination::overview);
}

// Goes to a destination and opens its group. A destination without a group leaves the open group
// as it is.
void AppNavigationView::navigate(AppDestination destination)
{
    auto go = [this, destination] {
        // The selection is set first, while the row may still be hidden in a closed group and so
        // cannot be highlighted. setExpandedGroup() then shows the row and syncs the list again,
        // which highlights it.
        setSelection(destination);
        if (const auto group = configurationGroup(destination)) {
            setExpandedGroup(*group);
        }
    };
    // The page is already shown, so nothing can be lost and no question is asked. The call still
    // matters: toggleGroup() may have closed the group around this page, and it opens again here.
    if (m_selection == destination) {
        go();
        return;
    }
    leavePageThen(go);
}

// A page or sheet can keep the callback longer than the view lives. The QPointer turns a late call
// into one that does nothing.
AppNavigationView::Navigate AppNavigationView::navigateCallback()
{
    QPointer<AppNavigationView> self(this);
    return [self](AppDestination destination) {
        if (self) {
            self->navigate(destination);
        }
    };
}

// Gathers what the page and sheet factories are given, anew for each page or sheet. Navigation
// goes in as a callback to navigate(), so a page that wants to move on passes the same question
// about unsaved typing as a click in the sidebar.
ui::PageContext AppNavigationView::pageContext()
{
    ui::PageContext context;
    context.model = m_model;
    context.navigate = navigateCallback();
    context.platform = m_options.platform;
    context.fileDialogs = m_options.fileDialogs;
    context.bundleDirectory = m_options.bundleDirectory;
    context.bridgeDataHome = m_options.bridgeDataHome;
    context.clock = m_options.clock;
    context.now = m_options.now;
    return context;
}

// Closing a group changes only the rows. Opening one also moves to its first destination, so it
// may have to ask first, and the group stays closed if the user decides to stay.
void AppNavigationView::toggleGroup(ConfigurationGroup group)
{
    if (m_expandedGroup == group) {
        // The page stays shown although its row is no longer listed.
        setExpandedGroup(std::nullopt);
        return;
    }
    auto open = [this, group] {
        // The group opens before the selection changes, so the row is already shown when
        // setSelection() looks for it to highlight.
        setExpandedGroup(group);
        setSelection(firstDestination(group));
    };
    if (m_selection == firstDestination(group)) {
        open();
        return;
    }
    leavePageThen(open);
}

// Opens the page for one given profile. Leaving is skipped only when that page is already shown
// for that same profile; the same page with another profile may lose typed text and goes through
// the question.
void AppNavigationView::openConfigurationModeSettings(const QString& profileID)
{
    auto open = [this, profileID] {
        if (m_model) {
            // The profile is set before the selection, because setSelection() may build the page
            // at once and the page should find this profile selected.
            m_model->setSelectedAccessProfileID(profileID);
        }
        setSelection(AppDestination::configurationMode);
        setExpandedGroup(ConfigurationGroup::agent);
    };
    if (m_selection == AppDestination::configurationMode &&
        (!m_model || m_model->selectedAccessProfileID() == profileID)) {
        open();
        return;
    }
    leavePageThen(open);
}

void AppNavigationView::openConnectors()
{
    navigate(AppDestination::connectors);
}

void AppNavigationView::chooseProfile(const QString& id)
{
    // Holds the id by value, since leavePageThen() may run this only after the user has answered.
    // An empty id reaches the model as a null string, meaning no profile.
    auto choose = [this, id] {
        if (m_model) {
            m_model->setSelectedAccessProfileID(id.isEmpty() ? QString() : id);
        }
    };
    // Only the pages that show the chosen profile's settings change with it.
    if (!m_model || m_model->selectedAccessProfileID() == id ||
        configurationGroup(shownDestination()) != ConfigurationGroup::agent) {
        choose();
        return;
    }
    leavePageThen(choose);
}

// The gate for actions that replace the page. The step given runs at once when nothing typed would
// be lost, later when the user agrees to discard, or not at all. Callers must therefore capture by
// value and do nothing afterwards that relies on the step having run.
void AppNavigationView::leavePageThen(std::function<void()> leave)
{
    // A request made while a question is open is dropped, not queued. The list or picker may
    // already show the new choice, so both are set back.
    if (m_leaveQuestion) {
        // One question at a time: what the sidebar shows stays with the page still shown.
        syncListSelection();
        updatePicker();
        return;
    }
    if (!m_page || ui::CloseGuard::lossOnQuit(m_page) != ui::CloseGuard::Loss::typedChanges) {
        leave();
        return;
    }
    // Until the owner answers, the sidebar shows the page that is still there.
    syncListSelection();
    updatePicker();
    const ui::Confirmation confirmation = ui::CloseGuard::discardQuestion(
        QStringLiteral("What you typed on this page has not been saved. Leaving the page throws "
                       "it away."),
        QStringLiteral("Discard"));
    // Both are guarded pointers, because the page or the field may be deleted while the question
    // is open.
    QPointer<QWidget> page = m_page;
    // Where the owner was typing: the sidebar or the picker has the focus by now.
    QPointer<QWidget> field = m_page->focusWidget();
    m_leaveQuestion = ui::confirm(ui::frontmostOver(window()), confirmation, this,
                                  [this, page, field, leave = std::move(leave)](bool discard) {
                                      // If another page has taken its place meanwhile, the answer
                                      // is about a page that is gone, so nothing is done.
                                      if (!page || page != m_page) {
                                          return;
                                      }
                                      if (!discard) {
                                          if (field && field->isVisible() && field->isEnabled()) {
                                              field->setFocus(Qt::OtherFocusReason);
                                          }
                                          return;
                                      }
                                      leave();
                                      // A profile chosen on the same page: the page starts afresh
                                      // for it, without what was discarded.
                                      if (m_page == page) {
                                          showPage();
                                      }
                                  });
}

// Finds the row of a destination, or null when its group is closed. syncListSelection() relies on
// this: a page whose row is hidden stays shown with no row highlighted.
QListWidgetItem* AppNavigationView::destinationItem(AppDestination destination) const
{
    for (int index = 0; index < m_list->count(); ++index) {
        QListWidgetItem* item = m_list->item(index);
        const QVariant value = item->data(destinationRole);
        // The validity test is needed because toInt() gives 0 for an item without the role, which
        // would match a destination whose value is 0.
        if (value.isValid() && value.toInt() == static_cast<int>(destination)) {
            return item->isHidden() ? nullptr : item;
        }
    }
    return nullptr;
}

// Finds a group's header by the role that addHeader() sets. Headers belong to no group themselves,
// so rebuildSidebar() does not hide them and a closed group's header is found too.
QPushButton* AppNavigationView::groupHeader(ConfigurationGroup group) const
{
    for (int index = 0; index < m_list->count(); ++index) {
        QListWidgetItem* item = m_list->item(index);
        const QVariant value = item->data(destinationRole + 1);
        if (value.isValid() && value.toInt() == static_cast<int>(group)) {
            return qobject_cast<QPushButton*>(m_list->itemWidget(item));
        }
    }
    return nullptr;
}

QDialog* AppNavigationView::onboardingSheet() const
{
    return m_onboardingSheet.data();
}

QDialog* AppNavigationView::feedbackSheet() const
{
    return m_feedbackSheet.data();
}

bool AppNavigationView::isShowingUpdateButton() const
{
    return m_messageStack->currentWidget() == m_updateButton;
}

// Records the selection and builds its page without asking about unsaved typing, so a caller that
// may replace a page has to come through leavePageThen(). An unchanged selection keeps the current
// page with all that was typed in it and only restores the highlight.
void AppNavigationView::setSelection(std::optional<AppDestination> selection)
{
    if (m_selection == selection) {
        syncListSelection();
        return;
    }
    // Must be stored before showPage(), which reads the destination back through
    // shownDestination().
    m_selection = selection;
    syncListSelection();
    showPage();
}

// At most one group is open, and an empty value closes them all. The page is not touched; only the
// rows change.
void AppNavigationView::setExpandedGroup(std::optional<ConfigurationGroup> group)
{
    if (m_expandedGroup == group) {
        return;
    }
    m_expandedGroup = group;
    rebuildSidebar();
}

void AppNavigationView::rebuildSidebar()
{
    // Hiding a selected row moves the list's selection: that is no choice of the user's.
    const QScopedValueRollback<bool> guard(m_syncingList, true);
    // Rows of closed groups leave the list; the picker and the rows keep their widgets.
    for (int index = 0; index < m_list->count(); ++index) {
        QListWidgetItem* item = m_list->item(index);
        const QVariant member = item->data(destinationRole + 2);
        if (member.isValid()) {
            // With the agent group open, its picker and seven destinations show while the members
            // of the other two groups are hidden. With no group open, all members are hidden.
            item->setHidden(!m_expandedGroup ||
                            static_cast<int>(*m_expandedGroup) != member.toInt());
        }
        const QVariant header = item->data(destinationRole + 1);
        if (header.isValid()) {
            // The cast holds because only addHeader() sets this role, and it puts a GroupHeader on
            // the item. A new kind of item must not reuse the role.
            auto* button = static_cast<GroupHeader*>(m_list->itemWidget(item));
            button->setExpanded(m_expandedGroup &&
                                static_cast<int>(*m_expandedGroup) == header.toInt());
        }
    }
    // The hidden rows changed the list's height, and the layout asks for the new size only when
    // told.
    m_list->updateGeometry();
    syncListSelection();
}

void AppNavigationView::syncListSelection()
{
    // Keeps listSelectionChanged() from taking this change as a click. The guard puts back the
    // earlier value rather than false, so it can run inside rebuildSidebar() and updateRows(),
    // which hold the same guard.
    const QScopedValueRollback<bool> guard(m_syncingList, true);
    QListWidgetItem* item = m_selection ? destinationItem(*m_selection) : nullptr;
    // A row disabled for lack of a profile is not selectable, so the highlight is cleared although
    // its page may still be shown. Once updateRows() enables the row again, its own sync brings
    // the highlight back.
    if (item && (item->flags() & Qt::ItemIsSelectable)) {
        m_list->setCurrentItem(item, QItemSelectionModel::ClearAndSelect);
    } else {
        m_list->clearSelection();
    }
}

// Turns a selection made by mouse or keys into a change of page. It opens no group: a row the user
// can reach is already in an open group or in none.
void AppNavigationView::listSelectionChanged()
{
    if (m_syncingList) {
        return;
    }
    const QList<QListWidgetItem*> selected = m_list->selectedItems();
    if (selected.isEmpty()) {
        // The list also drops its selection when a header, the picker or an empty place takes
        // the focus; the page stays, and so does its row's highlight.
        syncListSelection();
        return;
    }
    const QVariant value = selected.front()->data(destinationRole);
    if (!value.isValid()) {
        return;
    }
    const auto destination = static_cast<AppDestination>(value.toInt());
    // The row of the page already shown: there is nothing to leave, so no question is asked and
    // the page is kept.
    if (m_selection == destination) {
        syncListSelection();
        return;
    }
    leavePageThen([this, destination] { setSelection(destination); });
}

// Refreshes badges, accessible texts and enabled states of all destination rows, also those in
// closed groups, so that they are right when their group opens.
void AppNavigationView::updateRows()
{
    // Disabling a selected row moves the list's selection: that is no choice of the user's.
    const QScopedValueRollback<bool> guard(m_syncingList, true);
    // Holds one snapshot for the whole pass. Without a model, or before the first state, it is
    // empty and the jobs badge stays at 0.
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    const bool hasProfile = m_model && m_model->selectedAccessProfile().has_value();
    for (int index = 0; index < m_list->count(); ++index) {
        QListWidgetItem* item = m_list->item(index);
        const QVariant value = item->data(destinationRole);
        if (!value.isValid()) {
            continue;
        }
        const auto destination = static_cast<AppDestination>(value.toInt());
        // Only addDestination() sets this role, and its widget is a DestinationRow, which is what
        // makes the cast valid.
        auto* row = static_cast<DestinationRow*>(m_list->itemWidget(item));
        qint64 badge = 0;
        if (destination == AppDestination::inbox && m_model) {
            badge = m_model->inboxAttentionCount();
        } else if (destination == AppDestination::jobs && state) {
            // Running tasks and due scheduled runs count together: 3 and 2 show as 5.
            badge = saturatingSum(state->operationalCounts.activeTasks,
                                  state->operationalCounts.dueScheduledTaskRuns);
        }
        row->setBadge(badge);
        const QString attention =
            badge >= 1 ? QLocale().toString(badge) + QStringLiteral(" items needing attention")
                       : QString();
        item->setData(Qt::AccessibleDescriptionRole, attention);
        row->setAccessibleName(title(destination));
        row->setAccessibleDescription(attention);
        const bool enabled = !needsSelectedProfile(destination) || hasProfile;
        // Both the item and its widget are switched: the item's flags decide whether the list lets
        // it be selected, the widget's state how its labels are drawn.
        item->setFlags(enabled ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags);
        row->setEnabled(enabled);
    }
    // Runs after the flags are set, because whether the current row may be highlighted can have
    // just changed.
    syncListSelection();
}

// Called from the constructor and at each change of state, but acts at most once, on the first
// state that arrives.
void AppNavigationView::chooseFirstProfile()
{
    // With profiles to choose from, the pages that act for one show one rather than asking for
    // a choice first: the window starts on the profile the core made ("default"), else the
    // first. Only once, and only when nothing was chosen before the state came.
    if (m_profileChoiceMade || !m_model || !m_model->state()) {
        return;
    }
    // Set before the checks below, so a first state with no profiles, or a selection that already
    // exists, also uses up the one attempt.
    m_profileChoiceMade = true;
    const StateSnapshot state = m_model->state();
    if (!m_model->selectedAccessProfileID().isEmpty() || state->accessProfiles.empty()) {
        return;
    }
    // front() needs the empty check above. For the ids "a", "default" the loop picks "default";
    // for "a", "b" it finds no match and "a" stays.
    std::string chosen = state->accessProfiles.front().id;
    for (const auto& profile : state->accessProfiles) {
        if (profile.id == "default") {
            chosen = profile.id;
            break;
        }
    }
    m_model->setSelectedAccessProfileID(QString::fromStdString(chosen));
}

// Brings the picker's entries and its current entry in line with the model. It only displays: an
// id the model holds is not changed here.
void AppNavigationView::updatePicker()
{
    // Rebuilding the choices must not read as a choice.
    const QSignalBlocker blocker(m_picker);
    std::vector<std::pair<QString, QString>> profiles;
    std::vector<ui::ShownName> shown;
    if (const StateSnapshot state = m_model ? m_model->state() : StateSnapshot()) {
        // A profile's name may come from an agent in Configuration Mode.
        QStringList ids;
        // Fills ids and returns the names in the same order, so one index serves both lists in the
        // loops below.
        shown = ui::shownRecordNames(*state, ui::NamedRecord::agentProfile, &ids);
        for (qsizetype index = 0; index < ids.size(); ++index) {
            profiles.emplace_back(ids.at(index), shown.at(static_cast<std::size_t>(index)).text);
        }
    }
    // Every install (one each 30 s) comes here; rebuilding an open list would lose its
    // highlighted row, so the choices are replaced only when they differ.
    if (m_picker->count() == 0 || profiles != m_pickerProfiles) {
        m_picker->clear();
        m_picker->addItem(QStringLiteral("Select a profile\u2026"), QString());
        for (std::size_t index = 0; index < profiles.size(); ++index) {
            m_picker->addItem(profiles[index].second, profiles[index].first);
            // The entry just added is the last one. It sits one place after its index in the list,
            // since the prompt takes place 0.
            if (shown[index].warning) {
                m_picker->setItemData(m_picker->count() - 1,
                                      plainToolTip(ui::nameWarningLine(shown[index].warning)),
                                      Qt::ToolTipRole);
            }
        }
        // Moved only now, since the loop above still reads the list. The next call compares
        // against it.
        m_pickerProfiles = std::move(profiles);
    }
    const QString selected = m_model ? m_model->selectedAccessProfileID() : QString();
    // No selection means the prompt at index 0. findData() gives -1 for an id that has no entry,
    // which takes the branch below.
    const int index = selected.isEmpty() ? 0 : m_picker->findData(selected);
    if (index >= 0) {
        m_picker->setCurrentIndex(index);
        // The closed box shows the chosen entry's warning as its own tooltip. An entry without a
        // warning gives an empty string, which clears the tooltip of the one before.
        m_picker->setToolTip(m_picker->itemData(index, Qt::ToolTipRole).toString());
    } else {
        // A chosen id the state lacks: shown as no choice, kept in the model.
        m_picker->setCurrentIndex(-1);
    }
}

void AppNavigationView::updateFooter()
{
    // Without a model the footer reads as connecting. Orange stands for both connecting and
    // reconnecting; the text tells the two apart.
    const AppModel::CoreConnectionState connection =
        m_model ? m_model->coreConnectionState() : AppModel::CoreConnectionState::connecting;
    ui::SemanticColor dot = ui::SemanticColor::orange;
    if (connection == AppModel::CoreConnectionState::connected) {
        dot = ui::SemanticColor::green;
    } else if (connection == AppModel::CoreConnectionState::unavailable) {
        dot = ui::SemanticColor::red;
    }
    m_statusDot->setPixmap(
        dotPixmap(ui::semanticColor(dot, palette()), m_statusDot->devicePixelRatioF()));
    m_statusText->setText(coreStatusText(connection));

    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    const bool busy = m_model && m_model->isBusy();
    m_mcpSwitch->setOn(state && state->networkAccess.mcp.enabled);
    m_cliSwitch->setOn(state && state->networkAccess.cli.enabled);
    // The mobile switch follows whether the service is running, while the other two follow whether
    // access is enabled.
    m_mobileSwitch->setOn(state && state->localServices.mobileApi.running);
    for (ui::ToggleSwitch* toggle : {m_mcpSwitch, m_cliSwitch, m_mobileSwitch}) {
        // Off limits without a state, as there is nothing true to show, and while the model is
        // busy, so that no second change starts from here before the first has ended.
        toggle->setEnabled(state && !busy);
    }
    m_refreshAction->setEnabled(!busy);
}

// Shows the model's message, or the update button when there is none. A null string means no
// message; an empty but non-null one would still bring up the message row.
void AppNavigationView::updateMessageLine()
{
    if (!m_model || m_model->statusMessage().isNull()) {
        m_messageStack->setCurrentWidget(m_updateButton);
        return;
    }
    // Quorvel's own sentence, shown as it is: a name from outside in it was escaped and isolated
    // once where it joined (ui::embedded()); escaping the whole line again would show those
    // isolates as "⟦U+2068⟧" and a name's escapes escaped twice.
    const QString& message = m_model->statusMessage();
    m_messageText->setText(message);
    // The label takes plain text, but a tooltip would read a string that looks like markup as rich
    // text, so the message goes through plainToolTip() first.
    m_messageRow->setToolTip(plainToolTip(message));
    m_messageRow->setAccessibleName(message);
    m_messageText->setAccessibleName(message);
    m_messageStack->setCurrentWidget(m_messageRow);
}

// Replaces the shown page with a newly built one for the current destination. Whatever was typed
// in the old page goes with it, which is why the ways here from the user pass leavePageThen().
void AppNavigationView::showPage()
{
    if (m_page) {
        // Deleted later: the old page may be the one whose handler asked to navigate.
        m_page->hide();
        m_detailLayout->removeWidget(m_page);
        m_page->deleteLater();
        m_page = nullptr;
    }
    const AppDestination destination = shownDestination();
    // The factory is optional and may also return null for a destination; either way the
    // placeholder takes the page's place.
    m_page = m_options.pages ? m_options.pages(destination, pageContext()) : nullptr;
    if (!m_page) {
        m_page = placeholderPage(destination, m_model);
    }
    m_detailLayout->addWidget(m_page);
    // Comes after addWidget(), which makes the page a child of the detail column. Before that its
    // widgets are not in this window's focus chain and could not be ordered.
    placePageInTabOrder();
}

void AppNavigationView::placePageInTabOrder()
{
    // Tab goes from the list of destinations to the page, then through the sidebar's other
    // controls (group headers, profile box, switches, messages): a page is built after the
    // sidebar, and would otherwise come only after every one of them.
    auto inside = [](const QWidget* widget, const QWidget* ancestor) {
        return ancestor && (widget == ancestor || ancestor->isAncestorOf(widget));
    };
    std::vector<QWidget*> sidebarRest;
    QWidget* pageLast = nullptr;
    QWidget* start = m_list;
    // The focus chain is a ring, so the walk ends when it is back at the list. It only collects,
    // because changing the order during the walk would change the path it follows.
    for (QWidget* widget = start->nextInFocusChain(); widget && widget != start;
         widget = widget->nextInFocusChain()) {
        // Qt orders only widgets that take focus.
        if (widget->focusPolicy() == Qt::NoFocus) {
            continue;
        }
        if (inside(widget, m_page)) {
            // Overwritten at each match, so it ends as the last page widget that takes focus.
            pageLast = widget;
        } else if (inside(widget, m_sidebar) && widget != m_list) {
            sidebarRest.push_back(widget);
        }
    }
    // A page with nothing to focus leaves the order as it was.
    if (!pageLast) {
        return;
    }
    QWidget* previous = pageLast;
    // Moves each sidebar control behind the one before it, starting after the page. From list,
    // header, picker, X, Y, where X and Y are on the page, the first step gives list, picker, X,
    // Y, header and the second list, X, Y, header, picker.
    for (QWidget* widget : sidebarRest) {
        QWidget::setTabOrder(previous, widget);
        previous = widget;
    }
}

// Makes the sheet match the model's flag in both directions. A sheet that is already open is left
// alone when the flag is reported as set again.
void AppNavigationView::updateOnboardingSheet()
{
    const bool showing = m_model && m_model->showingOnboarding();
    if (!showing) {
        // The app's own decision: reject() passes the sheet's close guard, which only asks the
        // owner's own ways of closing.
        if (m_onboardingSheet) {
            m_onboardingSheet->reject();
        }
        return;
    }
    if (m_onboardingSheet) {
        return;
    }
    QDialog* sheet =
        m_options.onboardingSheet ? m_options.onboardingSheet(this, pageContext()) : nullptr;
    if (!sheet) {
        sheet = placeholderSheet(
            this, QStringLiteral("Get started with Quorvel"),
            QStringLiteral("Connect an agent to Quorvel and choose what it may reach."));
    }
    // Set for a sheet from the factory as well as for the placeholder, so both are found, block
    // and clean up in the same way.
    sheet->setObjectName(QStringLiteral("onboardingSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    connect(sheet, &QDialog::finished, this, [this] {
        // Cleared before the model is told. Setting the flag may signal back into
        // updateOnboardingSheet(), which then finds no sheet to reject and simply returns.
        m_onboardingSheet = nullptr;
        if (m_model) {
            m_model->setShowingOnboarding(false);
        }
    });
    m_onboardingSheet = sheet;
    // open() returns at once instead of waiting for the sheet to close; what follows the closing
    // is done in the finished() handler above.
    sheet->open();
}

// Opens the feedback sheet unless one is already open, in which case a second trigger does
// nothing.
void AppNavigationView::showFeedback()
{
    if (m_feedbackSheet) {
        return;
    }
    QDialog* sheet =
        m_options.feedbackSheet ? m_options.feedbackSheet(this, pageContext()) : nullptr;
    if (!sheet) {
        sheet = placeholderSheet(this, QStringLiteral("Feedback"),
                                 QStringLiteral("Send feedback to the Quorvel team."));
    }
    sheet->setObjectName(QStringLiteral("feedbackSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    connect(sheet, &QDialog::finished, this, [this] {
        // Cleared as soon as the sheet finishes, without waiting for its deletion, so the action
        // can open a new one right away.
        m_feedbackSheet = nullptr;
        m_showingFeedback = false;
    });
    m_showingFeedback = true;
    m_feedbackSheet = sheet;
    sheet->open();
}

} // namespace quorvel::app::shell
