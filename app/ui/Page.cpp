/*
 * Builds the frame a screen sits in: a header with title, optional profile badge, subtitle and
 * optional action widget, above a body that is either fixed or scrolls. The constructor assembles
 * the layouts once and keeps pointers to the parts that move. From then on, each resize decides
 * from the width whether the actions sit beside or below the title, and from the height whether
 * the header stays put or scrolls with the body. The badge is refilled from the model at
 * construction and on its change signals.
 */
#include "app/ui/Page.h"

#include <algorithm>

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/PlainText.h"
#include "app/ui/Theme.h"

namespace quorvel::app::ui {

namespace {

// Draws a filled circle 7 logical pixels across, backed by enough device pixels to stay sharp: at
// a ratio of 2 the pixmap is 14 by 14. The ratio is set before the painter opens, so the drawing
// coordinates stay logical. The fill comes first because a new pixmap's contents are undefined.
QPixmap dotPixmap(const QColor& color, qreal devicePixelRatio)
{
    QPixmap pixmap(QSize(7, 7) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, 7, 7));
    return pixmap;
}

} // namespace

ProfileContextBadge::ProfileContextBadge(QWidget* parent)
    : Capsule(QColor(), parent), m_dot(new QLabel), m_text(new ElidedLabel(Qt::ElideRight))
{
    // Set here rather than passed to Capsule, since palette() can be read only once the base is
    // constructed.
    setFill(semanticColor(SemanticColor::quaternaryFill, palette()));
    QFont caption = textStyleFont(TextStyle::caption, font());
    caption.setWeight(QFont::DemiBold);
    m_text->setFont(caption);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(5);
    row->addWidget(m_dot, 0, Qt::AlignVCenter);
    row->addWidget(m_text, 1, Qt::AlignVCenter);
    // A long profile name gives way rather than widening the page.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // Gives the badge its "no profile" look until an owner sets one; it needs both labels, so it
    // comes last.
    setProfile(std::nullopt);
}

QString ProfileContextBadge::text() const
{
    return m_text->fullText();
}

// Sets every part of the badge on each call, because the same badge passes from one profile to
// another: the tooltip is cleared when there is no warning, or the last profile's would linger.
// Without a profile the text takes the dot's orange too, while a flagged profile keeps secondary
// text and shows orange in the dot alone.
void ProfileContextBadge::setProfile(const std::optional<ShownName>& profile)
{
    QColor textColor;
    if (profile) {
        // A name that looks like another's has the orange dot of a profile to check.
        m_dotColor = semanticColor(profile->warning ? SemanticColor::orange : SemanticColor::green,
                                   palette());
        textColor = semanticColor(SemanticColor::secondary, palette());
        m_text->setFullText(profile->text);
        setAccessibleName(QStringLiteral("Selected profile: ") + profile->text);
        setToolTip(profile->warning ? plainToolTip(nameWarningLine(profile->warning)) : QString());
    } else {
        m_dotColor = semanticColor(SemanticColor::orange, palette());
        textColor = m_dotColor;
        m_text->setFullText(QStringLiteral("Select a Profile"));
        setAccessibleName(QStringLiteral("No agent profile selected"));
        setToolTip(QString());
    }
    QPalette textPalette = m_text->palette();
    textPalette.setColor(QPalette::WindowText, textColor);
    m_text->setPalette(textPalette);
    // The pixmap is drawn for the pixel ratio at this moment and redrawn on the next call.
    m_dot->setPixmap(dotPixmap(m_dotColor, devicePixelRatioF()));
}

// Shorthand for a page with a fixed body: with no scroll area, its header stays in place at any
// height.
Page::Page(AppModel* model, const QString& title, const QString& subtitle, bool showsProfileContext,
           QWidget* actions, QWidget* content, QWidget* parent)
    : Page(model, Options{title, subtitle, showsProfileContext, actions, content, Body::fixed},
           parent)
{}

// Widgets are created without a parent and get one when their layout is installed on a widget, so
// the page ends up owning the actions and content passed in. Either may be null: without actions
// the header is not rearranged, and without content a stretch holds the header at the top.
Page::Page(AppModel* model, Options options, QWidget* parent) : QWidget(parent), m_model(model)
{
    const QString& title = options.title;
    const QString& subtitle = options.subtitle;
    const bool showsProfileContext = options.showsProfileContext;
    QWidget* actions = options.actions;
    QWidget* content = options.content;

    setWindowTitle(title);

    auto* titleLabel = new QLabel;
    titleLabel->setObjectName(QStringLiteral("pageTitle"));
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setText(title);
    QFont titleFont = textStyleFont(TextStyle::title, font());
    titleFont.setBold(true);
    titleLabel->setFont(titleFont);

    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(10);
    titleLine->addWidget(titleLabel, 0, Qt::AlignVCenter);
    if (showsProfileContext) {
        m_badge = new ProfileContextBadge;
        titleLine->addWidget(m_badge, 0, Qt::AlignVCenter);
    }
    titleLine->addStretch();

    auto* subtitleLabel = new QLabel;
    subtitleLabel->setObjectName(QStringLiteral("pageSubtitle"));
    subtitleLabel->setTextFormat(Qt::PlainText);
    subtitleLabel->setText(subtitle);
    subtitleLabel->setWordWrap(true);
    QPalette subtitlePalette = subtitleLabel->palette();
    subtitlePalette.setColor(QPalette::WindowText,
                             semanticColor(SemanticColor::secondary, palette()));
    subtitleLabel->setPalette(subtitlePalette);

    auto* titleColumn = new QVBoxLayout;
    titleColumn->setSpacing(4);
    titleColumn->addLayout(titleLine);
    titleColumn->addWidget(subtitleLabel);

    auto* header = new QBoxLayout(QBoxLayout::LeftToRight);
    header->setSpacing(12);
    header->setContentsMargins(24, 20, 24, 14);
    header->addLayout(titleColumn, 1);
    m_header = header;
    m_titleLine = titleLine;
    if (actions) {
        // Beside the title the actions get their size and the title column gives way down to a
        // readable width; below it, actions that wrap (a FlowLayout) take fewer lines' width
        // rather than widening the window.
        actions->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        header->addWidget(actions, 0, Qt::AlignTop);
        m_actions = actions;
    }

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_column = column;
    // The whole header lives in one box, so placeHeader() can move it between the two columns as a
    // single widget.
    m_headerBox = new QWidget;
    m_headerBox->setObjectName(QStringLiteral("pageHeader"));
    m_headerBox->setLayout(header);
    column->addWidget(m_headerBox);
    if (content && options.body == Body::verticalScroll) {
        m_scrollArea = new QScrollArea;
        m_scrollArea->setObjectName(QStringLiteral("pageScrollArea"));
        m_scrollArea->setFrameShape(QFrame::NoFrame);
        m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The content takes the viewport's width and grows downwards.
        m_scrollArea->setWidgetResizable(true);
        m_scrollArea->viewport()->setAutoFillBackground(false);
        content->setAutoFillBackground(false);
        // The content, and above it the header while the page is short.
        auto* scrolled = new QWidget;
        scrolled->setObjectName(QStringLiteral("pageScrolled"));
        scrolled->setAutoFillBackground(false);
        m_scrolledColumn = new QVBoxLayout(scrolled);
        m_scrolledColumn->setContentsMargins(0, 0, 0, 0);
        m_scrolledColumn->setSpacing(0);
        m_scrolledColumn->addWidget(content, 1);
        // The column is already installed on the widget by now, as QScrollArea requires; the
        // scroll area then owns it.
        m_scrollArea->setWidget(scrolled);
        column->addWidget(m_scrollArea, 1);
    } else if (content) {
        column->addWidget(content, 1);
    } else {
        column->addStretch();
    }

    // Both signals matter: one reports another selection, the other a change in the state from
    // which the shown name is read. Passing this as context ends the connections with the page.
    if (m_badge && m_model) {
        connect(m_model, &AppModel::selectedAccessProfileIDChanged, this,
                [this] { updateBadge(); });
        connect(m_model, &AppModel::stateChanged, this, [this] { updateBadge(); });
    }
    updateBadge();
}

// Reads the selection afresh and looks its shown name up by id in the current state, which also
// yields the warning behind the orange dot. No model or no selection shows the badge's empty form.
void Page::updateBadge()
{
    if (!m_badge) {
        return;
    }
    const std::optional<core_client::AccessProfile> profile =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    m_badge->setProfile(profile
                            ? std::optional(shownRecordName(m_model->state().get(),
                                                            NamedRecord::agentProfile, profile->id))
                            : std::nullopt);
}

// While the actions are beside the title, the layout's own minimum adds both widths and would stop
// the window before it is narrow enough for arrangeHeader() to stack them. So this reports the
// stacked width instead: with margins of 48, a title column of 200 and actions of 300 it gives
// 348, not 560 with the spacing of 12. The height is left as the base computed it.
QSize Page::minimumSizeHint() const
{
    QSize hint = QWidget::minimumSizeHint();
    if (!m_actions || m_header->direction() != QBoxLayout::LeftToRight) {
        return hint;
    }
    const QMargins margins = m_header->contentsMargins();
    int width = margins.left() + margins.right() +
                std::max({m_header->itemAt(0)->minimumSize().width(),
                          m_actions->minimumSizeHint().width(), m_actions->minimumWidth()});
    // The page's own column: the header, then the body.
    const QLayout* column = layout();
    for (int index = 1; index < column->count(); ++index) {
        width = std::max(width, column->itemAt(index)->minimumSize().width());
    }
    hint.setWidth(width);
    return hint;
}

void Page::resizeEvent(QResizeEvent* event)
{
    arrangeHeader(event->size().width());
    placeHeader(event->size().height());
    QWidget::resizeEvent(event);
}

void Page::placeHeader(int height)
{
    // Shorter than this (a 1024x600 screen at a scale factor of 1.5 leaves a page about 330 px),
    // a header held in place leaves the cards too little room: what the owner acts on, such as a
    // request's Approve, would be below the fold.
    constexpr int shortPageHeight = 440;
    // Without a scroll area this stays false. With one, a height of 439 scrolls the header and 440
    // holds it in place.
    const bool scrolls = m_scrolledColumn && height < shortPageHeight;
    if (scrolls == m_headerScrolls) {
        return;
    }
    m_headerScrolls = scrolls;
    // Within one window a widget moved between layouts keeps its place in the Tab order, and
    // the focus stays where it was.
    const QPointer<QWidget> focused = focusWidget();
    if (scrolls) {
        m_column->removeWidget(m_headerBox);
        m_scrolledColumn->insertWidget(0, m_headerBox);
    } else {
        m_scrolledColumn->removeWidget(m_headerBox);
        m_column->insertWidget(0, m_headerBox);
    }
    // Reparenting hides a widget, so the box has to be shown again.
    m_headerBox->show();
    if (focused && !focused->hasFocus() && isActiveWindow()) {
        focused->setFocus(Qt::OtherFocusReason);
    }
}

void Page::arrangeHeader(int width)
{
    if (!m_actions) {
        return;
    }
    // Narrower than this, a subtitle wraps a word or two to the line.
    constexpr int readableTitleWidth = 280;
    const QMargins margins = m_header->contentsMargins();
    // The subtitle is left out because it wraps; only the title line must fit whole. With a title
    // line of 200, actions of 180, margins of 48 and spacing of 12, the readable 280 wins and the
    // limit is 520: at 520 the actions sit beside, at 519 below.
    const int besideWidth = margins.left() + margins.right() +
                            std::max(m_titleLine->sizeHint().width(), readableTitleWidth) +
                            m_header->spacing() + m_actions->sizeHint().width();
    const auto direction = width >= besideWidth ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    if (m_header->direction() == direction) {
        return;
    }
    m_header->setDirection(direction);
    // Stacked, the left alignment keeps the actions from being stretched across the header's
    // width.
    m_header->setAlignment(m_actions, direction == QBoxLayout::LeftToRight
                                          ? Qt::AlignTop
                                          : Qt::AlignLeft | Qt::AlignTop);
}

// Fills the host with the page, which becomes its child. The host must not have a layout yet, and
// the title is copied once, so a later change to the page's title does not reach the host.
void hostPage(QWidget* host, Page* page)
{
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    host->setWindowTitle(page->windowTitle());
}

} // namespace quorvel::app::ui
