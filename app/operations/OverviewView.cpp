/*
 * Builds the landing page: a setup card, four counts that open other pages, and the latest audit
 * events. The constructor creates the widgets once and connects them to the model; after that,
 * changes flow one way, from a model signal through refresh or refreshRecent into the existing
 * widgets. A state change updates the setup card, the counts and the recent rows, while an audit
 * change touches the rows alone. The page also works without a model, showing zero counts and no
 * activity. OverviewMetricGrid does its own layout, because its height depends on how many columns
 * the width allows.
 */
#include "app/operations/OverviewView.h"

#include <algorithm>
#include <array>

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/operations/AuditEventRow.h"
#include "app/ui/ContentCard.h"
#include "app/ui/EmptyState.h"
#include "app/ui/KeyedCardList.h"
#include "app/ui/MetricCard.h"
#include "app/ui/Page.h"
#include "app/ui/PlainText.h"
#include "app/ui/Theme.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::operations {

namespace {

constexpr int overviewMinimumColumnWidth = 175;
constexpr int overviewGridSpacing = 12;
constexpr std::size_t overviewRecentLimit = 8;

QLabel* overviewHeadline(const QString& text)
{
    QLabel* label = ui::plainLabel(text);
    ui::setTextStyle(label, ui::TextStyle::headline, true);
    return label;
}

} // namespace

// Adaptive columns of at least 175 px sharing the width, as many as fit; the cards flow into
// them row by row and move again whenever the width changes. Columns beyond the cards stay
// empty, so a wide window keeps the cards at the width of one column.
class OverviewMetricGrid final : public QWidget
{
public:
    OverviewMetricGrid()
    {
        // The height follows from the width through the number of columns, so a layout has to ask
        // heightForWidth and not rely on a fixed hint.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    void setCards(std::vector<ui::MetricCard*> cards)
    {
        for (ui::MetricCard* card : m_cards) {
            // Deletion waits for the event loop, so the old cards are hidden now to keep them from
            // showing among the new ones.
            card->hide();
            card->deleteLater();
        }
        m_cards = std::move(cards);
        for (ui::MetricCard* card : m_cards) {
            card->setParent(this);
            // setParent hides a widget, so each card has to be shown again.
            card->show();
        }
        place();
        updateGeometry();
    }

    const std::vector<ui::MetricCard*>& cards() const { return m_cards; }

    static int columnsFor(int width)
    {
        // Each column takes its width plus one gap, and the last has no gap after it, hence the
        // spacing added to the width. At 736 px this is 748 / 187 = 4 columns, at 735 px it is 3.
        // Below 175 px the division gives 0, and the maximum keeps one column, so callers can
        // divide by the result.
        return std::max(1, (width + overviewGridSpacing) /
                               (overviewMinimumColumnWidth + overviewGridSpacing));
    }

    bool hasHeightForWidth() const override { return true; }

    int heightForWidth(int width) const override
    {
        const int columns = columnsFor(width);
        const int count = static_cast<int>(m_cards.size());
        // Rounds up: four cards in three columns take (4 + 3 - 1) / 3 = 2 rows. No cards give no
        // rows, which the next line needs to handle apart, or the gap count would be negative.
        const int rows = (count + columns - 1) / columns;
        return rows == 0 ? 0 : rows * cardHeight() + (rows - 1) * overviewGridSpacing;
    }

    QSize sizeHint() const override
    {
        // Asks for room for the four cards side by side: 4 * 175 + 3 * 12 = 736 px.
        const int width = 4 * overviewMinimumColumnWidth + 3 * overviewGridSpacing;
        return {width, heightForWidth(width)};
    }

    // At the width it has: a scroll area that lays its content out by size hints alone would
    // otherwise keep room for one card per row.
    QSize minimumSizeHint() const override
    {
        // Without a width yet, the height is that of the preferred four columns.
        return {overviewMinimumColumnWidth,
                heightForWidth(width() > 0 ? width() : sizeHint().width())};
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        place();
        // The height depends on the width through the column count alone, so the parent layout is
        // asked again just when that count changes. Within the same count, place has already
        // stretched the cards.
        if (columnsFor(event->size().width()) != columnsFor(event->oldSize().width())) {
            updateGeometry();
        }
    }

private:
    // The tallest size hint sets the height of every card, so rows line up and place and
    // heightForWidth agree.
    int cardHeight() const
    {
        int height = 0;
        for (const ui::MetricCard* card : m_cards) {
            height = std::max(height, card->sizeHint().height());
        }
        return height;
    }

    void place()
    {
        const int columns = columnsFor(width());
        // The gaps are taken off before the width is shared. At 600 px there are three columns of
        // (600 - 24) / 3 = 192 px, starting at 0, 204 and 408.
        const int columnWidth = (width() - (columns - 1) * overviewGridSpacing) / columns;
        const int height = cardHeight();
        for (std::size_t index = 0; index < m_cards.size(); ++index) {
            const int column = static_cast<int>(index) % columns;
            const int row = static_cast<int>(index) / columns;
            m_cards[index]->setGeometry(column * (columnWidth + overviewGridSpacing),
                                        row * (height + overviewGridSpacing), columnWidth, height);
        }
    }

    std::vector<ui::MetricCard*> m_cards;
};

// Adds a plain "s" for any count but 1, so 0 gives "0 folders"; the noun must form its plural that
// way.
QString countedNoun(std::int64_t count, const QString& noun)
{
    return QString::number(count) + QLatin1Char(' ') + noun +
           (count == 1 ? QString() : QStringLiteral("s"));
}

QString requestDetail(std::int64_t count, const QString& noun, const QString& suffix)
{
    return countedNoun(count, noun) + QLatin1Char(' ') + suffix;
}

// A null state counts as having no surface, so the setup card shows until a state with a root or a
// connector arrives.
bool hasPermissionSurface(const core_client::CoreState* state)
{
    return state && (!state->roots.empty() || !state->connectors.empty());
}

// Walks from the back of the list, so the last event comes first: of ten events it returns those
// at indexes 9 down to 2. The pointers refer into the caller's vector, which must outlive them and
// stay unchanged while they are used.
std::vector<const core_client::AuditEvent*>
recentAuditEvents(const std::vector<core_client::AuditEvent>& events)
{
    std::vector<const core_client::AuditEvent*> recent;
    const std::size_t count = std::min(events.size(), overviewRecentLimit);
    recent.reserve(count);
    for (std::size_t taken = 0; taken < count; ++taken) {
        recent.push_back(&events[events.size() - 1 - taken]);
    }
    return recent;
}

OverviewView::OverviewView(const ui::PageContext& context, QWidget* parent)
    : QWidget(parent), m_model(context.model), m_navigate(context.navigate),
      m_metrics(new OverviewMetricGrid), m_recentRows(new ui::KeyedCardList)
{
    // Makes a click handler for one destination. The destination is copied into the handler, since
    // the argument is gone by the time of the click; without a navigate callback the click does
    // nothing.
    auto go = [this](ui::AppDestination destination) {
        return [this, destination] {
            if (m_navigate) {
                m_navigate(destination);
            }
        };
    };

    // The setup card.
    auto* setup = new QWidget;
    auto* setupColumn = new QVBoxLayout(setup);
    setupColumn->setSpacing(10);
    setupColumn->addWidget(
        overviewHeadline(QStringLiteral("Start by defining what agents may reach")));
    QLabel* setupText = ui::plainLabel(
        QStringLiteral("Add a scoped folder or connector, create an agent profile, and issue that "
                       "profile an MCP credential."));
    setupText->setWordWrap(true);
    ui::setTextColor(setupText, ui::SemanticColor::secondary);
    setupColumn->addWidget(setupText);
    auto* openAccess = new QPushButton(QStringLiteral("Open Agent Access"));
    openAccess->setObjectName(QStringLiteral("openAgentAccess"));
    openAccess->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(openAccess, &QPushButton::clicked, this, go(ui::AppDestination::agentProfiles));
    // Return opens it as Space does: it only navigates.
    openAccess->setAutoDefault(true);
    setupColumn->addWidget(openAccess, 0, Qt::AlignLeft);
    m_setupCard = new ui::ContentCard(setup);
    m_setupCard->setObjectName(QStringLiteral("setupCard"));

    m_metrics->setObjectName(QStringLiteral("metricGrid"));
    // The order matters: refreshMetrics addresses these cards by index, and the names below are
    // paired with them by position. Counts and details are placeholders until refresh runs.
    std::vector<ui::MetricCard*> cards{
        new ui::MetricCard(QStringLiteral("Pending approvals"), 0, QString(), true,
                           go(ui::AppDestination::inbox)),
        new ui::MetricCard(QStringLiteral("Scheduled tasks"), 0, QString(), false,
                           go(ui::AppDestination::jobs)),
        new ui::MetricCard(QStringLiteral("Granted resources"), 0, QString(), false,
                           go(ui::AppDestination::agentProfiles)),
        new ui::MetricCard(QStringLiteral("Denied requests"), 0, QString(), true,
                           go(ui::AppDestination::audit)),
    };
    const std::array<const char*, 4> names{"pendingApprovals", "scheduledTasks", "grantedResources",
                                           "deniedRequests"};
    for (std::size_t index = 0; index < cards.size(); ++index) {
        cards[index]->setObjectName(QString::fromLatin1(names[index]));
    }
    m_metrics->setCards(std::move(cards));

    // The recent activity card.
    auto* activity = new QWidget;
    auto* activityColumn = new QVBoxLayout(activity);
    activityColumn->setSpacing(14);
    auto* heading = new QHBoxLayout;
    // Wraps rather than pushing the button past the edge of a narrow window.
    QLabel* activityHeadline = overviewHeadline(QStringLiteral("Recent access activity"));
    activityHeadline->setWordWrap(true);
    heading->addWidget(activityHeadline, 1, Qt::AlignVCenter);
    auto* viewAudit = new QPushButton(QStringLiteral("View Audit Log"));
    viewAudit->setObjectName(QStringLiteral("viewAuditLog"));
    viewAudit->setIcon(QIcon(ui::symbolPixmap(
        u"waveform.path.ecg", 16, palette().color(QPalette::ButtonText), devicePixelRatioF())));
    connect(viewAudit, &QPushButton::clicked, this, go(ui::AppDestination::audit));
    viewAudit->setAutoDefault(true);
    heading->addWidget(viewAudit, 0, Qt::AlignVCenter);
    activityColumn->addLayout(heading);
    // This placeholder and the row list share the column; refreshRecent shows one or the other.
    m_noActivity = new ui::EmptyState(QStringLiteral("No access activity yet"),
                                      QStringLiteral("waveform.path.ecg"));
    m_noActivity->setObjectName(QStringLiteral("noAccessActivity"));
    activityColumn->addWidget(m_noActivity);
    m_recentRows->setObjectName(QStringLiteral("recentActivity"));
    m_recentRows->setSpacing(8);
    activityColumn->addWidget(m_recentRows);
    auto* activityCard = new ui::ContentCard(activity);
    activityCard->setObjectName(QStringLiteral("recentActivityCard"));

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(22);
    column->addWidget(m_setupCard);
    column->addWidget(m_metrics);
    column->addWidget(activityCard);
    column->addStretch(1);

    auto* page = new ui::Page(
        m_model, ui::Page::Options{QStringLiteral("Access Overview"),
                                   QStringLiteral("See what agents can access and what needs your "
                                                  "attention"),
                                   false, nullptr, body, ui::Page::Body::verticalScroll});
    ui::hostPage(this, page);

    // Tab follows the page as it reads: the setup card, the counts row by row, then the recent
    // activity with its button before its rows.
    QWidget* previous = openAccess;
    for (ui::MetricCard* card : m_metrics->cards()) {
        setTabOrder(previous, card);
        previous = card;
    }
    setTabOrder(previous, viewAudit);

    if (m_model) {
        connect(m_model, &AppModel::stateChanged, this, [this] { refresh(); });
        connect(m_model, &AppModel::auditEventsChanged, this, [this] { refreshRecent(); });
    }
    // Fills the page from what the model already holds, without waiting for its next signal.
    refresh();
}

std::vector<ui::MetricCard*> OverviewView::metricCards() const
{
    return m_metrics->cards();
}

int OverviewView::metricColumns() const
{
    // Uses the grid's present width, so the answer changes as the window is resized.
    return OverviewMetricGrid::columnsFor(m_metrics->width());
}

void OverviewView::refresh()
{
    m_setupCard->setVisible(!hasPermissionSurface(m_model ? m_model->state().get() : nullptr));
    refreshMetrics();
    refreshRecent();
}

void OverviewView::refreshMetrics()
{
    const core_client::CoreState* state = m_model ? m_model->state().get() : nullptr;
    const std::int64_t folders = state ? static_cast<std::int64_t>(state->roots.size()) : 0;
    const std::int64_t connectors = state ? static_cast<std::int64_t>(state->connectors.size()) : 0;
    const std::int64_t pending = state ? state->operationalCounts.pendingApprovals : 0;
    const std::int64_t upcoming = state ? state->operationalCounts.upcomingScheduledTasksToday : 0;
    const std::int64_t denied = state ? state->operationalCounts.deniedRequests24H : 0;
    // Folders and connectors are compared apart, not as a sum: going from 2 and 1 to 1 and 2 keeps
    // the total at 3 but changes the detail text.
    std::vector<std::int64_t> values{pending, upcoming, folders, connectors, denied};
    if (values == m_metricValues) {
        return;
    }
    m_metricValues = values;

    // The cards stay and take the new counts: one holding the focus keeps it.
    const QString request = QStringLiteral("request");
    const std::vector<ui::MetricCard*>& cards = m_metrics->cards();
    cards[0]->setCount(pending,
                       requestDetail(pending, request, QStringLiteral("waiting for review")));
    cards[1]->setCount(upcoming, requestDetail(upcoming, QStringLiteral("scheduled task"),
                                               QStringLiteral("remaining today")));
    cards[2]->setCount(folders + connectors,
                       countedNoun(folders, QStringLiteral("folder")) + QStringLiteral(" \u00b7 ") +
                           countedNoun(connectors, QStringLiteral("connector")));
    cards[3]->setCount(denied,
                       requestDetail(denied, request, QStringLiteral("in the past 24 hours")));
    // A new detail text can change a card's size hint, and the grid's height is built from those
    // hints.
    m_metrics->updateGeometry();
}

void OverviewView::refreshRecent()
{
    // Held in a local until the end, because recent points into this list and the callbacks below
    // read through it.
    const AuditEventList events = m_model ? m_model->auditEvents() : AuditEventList();
    const std::vector<const core_client::AuditEvent*> recent =
        events ? recentAuditEvents(*events) : std::vector<const core_client::AuditEvent*>();
    // The ids run parallel to recent, so the index a callback receives picks the event that
    // belongs to the id.
    QStringList ids;
    for (const core_client::AuditEvent* event : recent) {
        ids.append(QString::fromStdString(event->id()));
    }
    m_noActivity->setVisible(recent.empty());
    m_recentRows->setVisible(!recent.empty());
    m_recentRows->sync(
        ids,
        [this, &recent](int index) -> QWidget* {
            return new AuditEventRow(m_model, *recent[static_cast<std::size_t>(index)]);
        },
        [&recent](QWidget* row, int index) {
            // The cast relies on the factory above, which makes nothing but AuditEventRow widgets
            // for this list.
            static_cast<AuditEventRow*>(row)->setEvent(*recent[static_cast<std::size_t>(index)]);
        });
}

} // namespace quorvel::app::operations
