/*
 * Shows the paths of the configuration file and the audit log, each with a button that reveals it
 * through the platform services. The constructor builds both rows with addFileRow() and keeps
 * their label and button, and refresh() fills them from the current state at once and after every
 * install. The path label is the only store of the path: the click handler reads it back from
 * there.
 */
#include "app/access/ConfigFilesView.h"

#include <optional>

#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/access/AccessPageParts.h"
#include "app/model/AppModel.h"
#include "app/platform/PlatformServices.h"
#include "app/ui/ContentCard.h"
#include "app/ui/Page.h"
#include "app/ui/PlainText.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::access {

namespace {

// Sets text, marker and button together so they cannot disagree. The marker is needed because the
// text alone is ambiguous: a reported path could itself read "Unavailable".
void showPath(QLabel* label, QPushButton* reveal, const std::optional<std::string>& path)
{
    // An empty path is still a path the core reported: shown as it is, and "Reveal" stays.
    label->setText(path ? QString::fromStdString(*path) : QStringLiteral("Unavailable"));
    label->setProperty("unavailable", !path.has_value());
    reveal->setEnabled(path.has_value());
}

} // namespace

ConfigFilesView::ConfigFilesView(const ui::PageContext& context, QWidget* parent)
    : QWidget(parent), m_model(context.model), m_platform(context.platform)
{
    auto* formBody = new QWidget;
    auto* form = new QFormLayout(formBody);
    form->setContentsMargins(16, 14, 16, 14);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // In a narrow window a path and its button go below their title rather than past the edge.
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    // Both rows must exist before the first refresh(), which writes through the pointers kept
    // here.
    m_configuration =
        addFileRow(form, QStringLiteral("Configuration"), QStringLiteral("configuration"));
    m_audit = addFileRow(form, QStringLiteral("Audit log"), QStringLiteral("auditLog"));
    QLabel* note =
        noteLabel(QStringLiteral("Configuration and operational state remain local JSON/JSONL "
                                 "files. Connector secrets are kept beside them in secrets.json, "
                                 "readable by this user only; the state-integrity keys remain in "
                                 "Quorvel's keychain store."));
    note->setObjectName(QStringLiteral("storageNote"));
    form->addRow(note);
    auto* card = new ui::ContentCard(formBody);
    card->setObjectName(QStringLiteral("configFilesForm"));

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 0, 24, 24);
    column->addWidget(card);
    column->addStretch(1);

    auto* page = new ui::Page(
        context.model,
        ui::Page::Options{QStringLiteral("Config Files"),
                          QStringLiteral("Inspect Quorvel's local configuration and audit "
                                         "locations"),
                          false, nullptr, body, ui::Page::Body::verticalScroll});
    ui::hostPage(this, page);

    if (m_model) {
        connect(m_model, &AppModel::stateChanged, this, [this] { refresh(); });
    }
    // Connecting delivers only later installs, so the state already present is drawn here.
    refresh();
}

// The name is the stem of the object names: "auditLog" gives "auditLogPath" and "auditLogReveal".
ConfigFilesView::FileRow ConfigFilesView::addFileRow(QFormLayout* form, const QString& title,
                                                     const QString& name)
{
    QLabel* path = ui::plainLabel(QString());
    path->setObjectName(name + QStringLiteral("Path"));
    path->setWordWrap(true);
    path->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    path->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    auto* reveal = new QPushButton(QStringLiteral("Reveal"));
    reveal->setObjectName(name + QStringLiteral("Reveal"));
    // Both buttons read "Reveal" on screen; the title tells them apart for a screen reader, as in
    // "Reveal Audit log".
    reveal->setAccessibleName(QStringLiteral("Reveal ") + title);
    // The label is read at the time of the click, so the handler follows each refresh without
    // being connected again. The marker keeps the placeholder text from being passed on as a path.
    connect(reveal, &QPushButton::clicked, this, [this, path] {
        if (m_platform && !path->property("unavailable").toBool()) {
            m_platform->revealFile(path->text());
        }
    });
    auto* field = new QWidget;
    auto* row = new QHBoxLayout(field);
    row->setContentsMargins(0, 0, 0, 0);
    // The path takes the spare width and wraps, while the button keeps its size and stays level
    // with the first line.
    row->addWidget(path, 1);
    row->addWidget(reveal, 0, Qt::AlignTop);
    QLabel* label = ui::plainLabel(title);
    label->setBuddy(reveal);
    form->addRow(label, field);
    return {path, reveal};
}

// Without a model or a state both rows get nullopt, which shows "Unavailable" and disables their
// buttons. Old paths are not left standing.
void ConfigFilesView::refresh()
{
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    showPath(m_configuration.path, m_configuration.reveal,
             state ? std::optional<std::string>(state->status.configPath) : std::nullopt);
    showPath(m_audit.path, m_audit.reveal,
             state ? std::optional<std::string>(state->status.auditPath) : std::nullopt);
}

} // namespace quorvel::app::access
