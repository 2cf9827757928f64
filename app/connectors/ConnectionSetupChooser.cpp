/*
 * Builds a fixed-size dialog with two alternative pages in one scroll area, the setup options and
 * the agent route, of which one is visible at a time. A single flag, m_agentSetup, decides which:
 * the buttons change it through setAgentSetup, and render then brings the title, both pages and
 * the agent card in line with it. The option rows are custom buttons made from a constant table,
 * and each is found again later by an object name derived from its choice.
 */
#include "app/connectors/ConnectionSetupChooser.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/onboarding/AgentConnectionSetupCard.h"
#include "app/ui/ContentCard.h"
#include "app/ui/PlainText.h"
#include "app/ui/Theme.h"

namespace quorvel::app::connectors {

namespace {

// Sizes the symbol to the widget's font height and uses its device pixel ratio, so that it matches
// the text beside it. The palette colour is baked into the pixmap at the time of the call; a later
// change of font or palette does not alter an icon already made.
QIcon chooserSymbolIcon(QStringView symbol, const QWidget* widget)
{
    const int size = QFontMetrics(widget->font()).height();
    return QIcon(ui::symbolPixmap(symbol, size,
                                  ui::semanticColor(ui::SemanticColor::primary, widget->palette()),
                                  widget->devicePixelRatioF()));
}

// One form option: symbol, title over detail, and a chevron, clickable over its whole rectangle
// on a faint rounded background.
class SetupOptionRow final : public QAbstractButton
{
public:
    SetupOptionRow(const QString& symbol, const QString& title, const QString& detail)
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        // paintEvent does not draw this text; the visible title is the label created below.
        setText(title);
        setAccessibleName(title);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(12);
        const int symbolSize =
            QFontMetrics(ui::textStyleFont(ui::TextStyle::title2, font())).height();
        row->addWidget(ui::symbolLabel(symbol, symbolSize, ui::SemanticColor::primary, 24), 0,
                       Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        QLabel* titleLabel = ui::plainLabel(title);
        ui::setTextStyle(titleLabel, ui::TextStyle::headline);
        QLabel* detailLabel = ui::plainLabel(detail);
        detailLabel->setWordWrap(true);
        ui::setTextStyle(detailLabel, ui::TextStyle::caption);
        ui::setTextColor(detailLabel, ui::SemanticColor::secondary);
        texts->addWidget(titleLabel);
        texts->addWidget(detailLabel);
        // The stretch gives the text column all spare width, which keeps the chevron at the right
        // edge.
        row->addLayout(texts, 1);
        const int chevronSize = QFontMetrics(font()).height();
        row->addWidget(ui::symbolLabel(u"chevron.right", chevronSize, ui::SemanticColor::secondary),
                       0, Qt::AlignVCenter);
        // Mouse events over the labels go straight to the button, so the row alone handles them.
        // The loop has to follow addLayout: the title and detail labels become children of the row
        // only there, and findChildren would miss them earlier.
        for (QLabel* label : findChildren<QLabel*>()) {
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
    }

    // Both sizes come from the layout of labels, so the height of a row follows its texts and
    // fonts. They rely on the layout installed by the constructor.
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

protected:
    // Draws only the background and the focus ring; the symbol, texts and chevron are child
    // widgets that paint themselves on top.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // Pressed is tested before hovered because a row held down under the pointer is both: it
        // gets 0.14, not 0.10. An idle row gets 0.06.
        const qreal opacity = isDown() ? 0.14 : (underMouse() ? 0.10 : 0.06);
        painter.setBrush(
            ui::withOpacity(ui::semanticColor(ui::SemanticColor::secondary, palette()), opacity));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
        if (hasFocus()) {
            painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
            painter.setBrush(Qt::NoBrush);
            // A stroke is centred on its path, so the pen of width 1.5 needs an inset of half
            // that, 0.75, on each side. On the full rectangle its outer half would be cut off at
            // the widget's edge.
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 8, 8);
        }
    }
};

// One entry of the table below. The constructor reads the strings with fromLatin1, so a character
// outside Latin-1 would come out garbled.
struct OptionText
{
    ConnectionSetupChoice choice;
    const char* symbol;
    const char* title;
    const char* detail;
    // When true, the row is created only for the local apps category.
    bool localAppsOnly;
};

// The order here is the order of the rows on screen. A new entry also needs a case in choiceName,
// or its row is named with the bare prefix and cannot be told apart by option().
constexpr OptionText setupOptions[] = {
    {ConnectionSetupChoice::ssh, "terminal", "SSH server",
     "Enter a host, account and pinned host key.", false},
    {ConnectionSetupChoice::mcp, "network", "MCP server",
     "Connect to an HTTP endpoint or a local program.", false},
    {ConnectionSetupChoice::calendar, "calendar", "Calendar",
     "Choose calendars from this computer.", true},
    {ConnectionSetupChoice::reminders, "checklist", "Reminders",
     "Choose reminder lists from this computer.", true},
};

// Gives the last part of a row's object name. The constructor and option() both build the name
// from it, so ssh is "setupOption.ssh" in both places.
QString choiceName(ConnectionSetupChoice choice)
{
    // With no default label, a compiler can warn about an enumerator without a case. The empty
    // return below serves values that match none of them.
    switch (choice) {
    case ConnectionSetupChoice::ssh:
        return QStringLiteral("ssh");
    case ConnectionSetupChoice::mcp:
        return QStringLiteral("mcp");
    case ConnectionSetupChoice::calendar:
        return QStringLiteral("calendar");
    case ConnectionSetupChoice::reminders:
        return QStringLiteral("reminders");
    }
    return {};
}

} // namespace

// Keeps its own copy of the options, since the click handlers read m_options long after the
// constructor has returned. The title and both pages start without a parent and get one when their
// layouts are installed.
ConnectionSetupChooser::ConnectionSetupChooser(const ui::PageContext& context, Options options,
                                               QWidget* parent)
    : QDialog(parent), m_context(context), m_options(std::move(options)),
      m_title(ui::plainLabel(QString())), m_setupOptions(new QWidget), m_agentRoute(new QWidget)
{
    setObjectName(QStringLiteral("connectionSetupChooser"));
    setWindowTitle(QStringLiteral("Add connection"));
    setFixedSize(600, 650);

    m_title->setObjectName(QStringLiteral("chooserTitle"));
    ui::setTextStyle(m_title, ui::TextStyle::title2, true);
    auto* close = new QPushButton(QStringLiteral("Close"));
    close->setObjectName(QStringLiteral("chooserClose"));
    // An auto-default button in a dialog becomes the default while it has focus. Switching that
    // off leaves Enter with "Continue with agent", which is the explicit default.
    close->setAutoDefault(false);
    // Escape rejects the dialog as well: both close it with no choice.
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    auto* header = new QHBoxLayout;
    header->addWidget(m_title, 0, Qt::AlignVCenter);
    header->addStretch(1);
    header->addWidget(close, 0, Qt::AlignVCenter);

    // Setup options.
    auto* agentColumn = new QWidget;
    auto* agentLayout = new QVBoxLayout(agentColumn);
    agentLayout->setContentsMargins(16, 16, 16, 16);
    agentLayout->setSpacing(10);
    auto* agentHeading = new QWidget;
    auto* agentHeadingRow = new QHBoxLayout(agentHeading);
    agentHeadingRow->setContentsMargins(0, 0, 0, 0);
    agentHeadingRow->setSpacing(6);
    QLabel* agentTitle = ui::plainLabel(QStringLiteral("Set up with your agent"));
    ui::setTextStyle(agentTitle, ui::TextStyle::headline);
    agentHeadingRow->addWidget(ui::symbolLabel(
        u"sparkles", QFontMetrics(agentTitle->font()).height(), ui::SemanticColor::primary));
    agentHeadingRow->addWidget(agentTitle);
    agentHeadingRow->addStretch(1);
    QLabel* agentText = ui::plainLabel(QStringLiteral(
        "Describe the service and the access you need. Your agent configures the connection; "
        "you enter credentials and approve access in Quorvel."));
    agentText->setWordWrap(true);
    QLabel* agentNote = ui::plainLabel(QStringLiteral(
        "REST, GraphQL, JMAP and PostgreSQL use agent setup. SSH and MCP also support this "
        "route."));
    agentNote->setWordWrap(true);
    ui::setTextColor(agentNote, ui::SemanticColor::secondary);
    auto* continueWithAgent = new QPushButton(QStringLiteral("Continue with agent"));
    continueWithAgent->setObjectName(QStringLiteral("continueWithAgent"));
    continueWithAgent->setDefault(true);
    connect(continueWithAgent, &QPushButton::clicked, this, [this] { setAgentSetup(true); });
    agentLayout->addWidget(agentHeading);
    agentLayout->addWidget(agentText);
    agentLayout->addWidget(agentNote);
    agentLayout->addWidget(continueWithAgent, 0, Qt::AlignLeft);

    auto* optionsColumn = new QVBoxLayout(m_setupOptions);
    optionsColumn->setContentsMargins(0, 0, 0, 0);
    optionsColumn->setSpacing(16);
    optionsColumn->addWidget(new ui::ContentCard(agentColumn));
    QLabel* formHeading = ui::plainLabel(QStringLiteral("Set up in Quorvel"));
    ui::setTextStyle(formHeading, ui::TextStyle::headline);
    QLabel* formText = ui::plainLabel(QStringLiteral("Use a form for these connection types."));
    ui::setTextColor(formText, ui::SemanticColor::secondary);
    optionsColumn->addWidget(formHeading);
    optionsColumn->addWidget(formText);
    // Decided once, as the category does not change after construction. For another category the
    // calendar and reminders rows are not created at all, which leaves two of the four, and
    // option() returns null for the others.
    const bool localApps = m_options.category == rawValue(ConnectorCategory::localApps);
    for (const OptionText& option : setupOptions) {
        if (option.localAppsOnly && !localApps) {
            continue;
        }
        auto* row = new SetupOptionRow(QString::fromLatin1(option.symbol),
                                       QString::fromLatin1(option.title),
                                       QString::fromLatin1(option.detail));
        row->setObjectName(QStringLiteral("setupOption.") + choiceName(option.choice));
        const ConnectionSetupChoice choice = option.choice;
        connect(row, &QAbstractButton::clicked, this, [this, choice] {
            // Calling an empty std::function throws, so without a callback the click does nothing.
            if (m_options.choose) {
                m_options.choose(choice);
            }
        });
        optionsColumn->addWidget(row);
    }

    // Agent route; the card itself is made each time the route is shown.
    auto* agentRouteColumn = new QVBoxLayout(m_agentRoute);
    agentRouteColumn->setContentsMargins(0, 0, 0, 0);
    agentRouteColumn->setSpacing(16);
    auto* back = new QPushButton(QStringLiteral("Back to setup options"));
    back->setObjectName(QStringLiteral("backToSetupOptions"));
    back->setAutoDefault(false);
    back->setIcon(chooserSymbolIcon(u"chevron.left", back));
    connect(back, &QPushButton::clicked, this, [this] { setAgentSetup(false); });
    agentRouteColumn->addWidget(back, 0, Qt::AlignLeft);

    auto* body = new QWidget;
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(2, 2, 2, 2);
    bodyColumn->setSpacing(16);
    // A hidden widget takes no space in a box layout, so whichever page is visible starts at the
    // top. The stretch below takes up the remaining height.
    bodyColumn->addWidget(m_setupOptions);
    bodyColumn->addWidget(m_agentRoute);
    bodyColumn->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // The body follows the width of the viewport, so long texts wrap instead of needing the
    // horizontal scroll bar that is switched off below.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(body);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->addLayout(header);
    column->addWidget(scroll, 1);
    // Comes last because both pages have a parent by now. Making a page visible while it had none
    // would open it as a window of its own.
    render();
}

void ConnectionSetupChooser::setAgentSetup(bool agentSetup)
{
    if (agentSetup == m_agentSetup) {
        return;
    }
    m_agentSetup = agentSetup;
    render();
}

// Searches by object name through all descendants of the options page, so the name must be spelled
// as in the constructor. Visibility does not matter: a row is also found while the agent route is
// shown.
QAbstractButton* ConnectionSetupChooser::option(ConnectionSetupChoice choice) const
{
    return m_setupOptions->findChild<QAbstractButton*>(QStringLiteral("setupOption.") +
                                                       choiceName(choice));
}

// The card exists only while the agent route is shown, so agentCard() is null on the setup
// options. Both branches test m_agentCard, so a repeated call in the same state neither adds a
// second card nor replaces the first.
void ConnectionSetupChooser::render()
{
    m_title->setText(m_agentSetup ? QStringLiteral("Set up with your agent")
                                  : QStringLiteral("Add connection"));
    m_setupOptions->setVisible(!m_agentSetup);
    if (m_agentSetup && !m_agentCard) {
        m_agentCard = new onboarding::AgentConnectionSetupCard(m_context, m_options.navigate);
        m_agentRoute->layout()->addWidget(m_agentCard);
    } else if (!m_agentSetup && m_agentCard) {
        // Deletion is immediate and also takes the card out of its layout, so this must not be
        // reached from a signal of the card itself. The back button is its sibling, not its child.
        delete m_agentCard;
        m_agentCard = nullptr;
    }
    m_agentRoute->setVisible(m_agentSetup);
}

} // namespace quorvel::app::connectors
