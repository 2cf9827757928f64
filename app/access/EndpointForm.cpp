#include "app/access/EndpointForm.h"

#include <QAction>
#include <QComboBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/access/AccessPageParts.h"
#include "app/access/EndpointExposure.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/PlainText.h"
#include "app/ui/Theme.h"
#include "app/ui/ToggleSwitch.h"
#include "core_client/records/StatusRecords.h"

namespace quorvel::app::access {

EndpointForm::EndpointForm(Options options, Values initial, QWidget* parent)
    : QWidget(parent), m_options(std::move(options)), m_values(std::move(initial)),
      m_switch(new ui::ToggleSwitch(m_options.switchTitle, ui::ToggleSwitch::ControlSize::small)),
      m_picker(new QComboBox), m_port(new QLineEdit), m_portProblem(ui::plainLabel(QString())),
      m_path(new QLineEdit), m_runtime(ui::plainLabel(QString())),
      m_displayURL(new ui::ElidedLabel(Qt::ElideMiddle)),
      m_copyURL(new QPushButton(QStringLiteral("Copy URL"))),
      m_apply(new QPushButton(QStringLiteral("Apply endpoint"))),
      m_serviceError(ui::plainLabel(QString())), m_explanation(noteLabel(QString()))
{
    m_stored = m_values;
    // Quitting asks while a typed port or path has not been applied.
    ui::CloseGuard::watchEditor(this, [this] { return hasEdits(); });
    m_switch->setObjectName(QStringLiteral("endpointSwitch"));
    m_switch->setToggleHandler([this](bool on) {
        // Nothing can be sent while the port does not read: the switch stays where it was.
        if (!m_portReads) {
            send(onSwitchFlipped);
            return;
        }
        m_values.enabled = on;
        m_switch->setOn(on);
        send(onSwitchFlipped);
    });
    QLabel* switchTitle = ui::plainLabel(m_options.switchTitle);
    ui::setTextStyle(switchTitle, ui::TextStyle::headline);
    auto* switchRow = new QHBoxLayout;
    switchRow->addWidget(switchTitle);
    switchRow->addStretch(1);
    switchRow->addWidget(m_switch);

    m_picker->setObjectName(QStringLiteral("availableTo"));
    m_picker->setAccessibleName(QStringLiteral("Available to"));
    for (const EndpointExposure exposure : allEndpointExposures) {
        m_picker->addItem(label(exposure), rawValue(exposure));
    }
    // Only a person's choice applies; showing the stored host never does.
    connect(m_picker, &QComboBox::activated, this, [this](int index) {
        if (index < 0 || index >= static_cast<int>(allEndpointExposures.size())) {
            return;
        }
        if (m_portReads) {
            m_values.host = host(allEndpointExposures[static_cast<std::size_t>(index)]);
        }
        // Shows the host the form holds: the choice, or the one before it while nothing can be
        // sent.
        showExposure();
        send(onExposureChosen);
    });
    QLabel* pickerLabel = ui::plainLabel(QStringLiteral("Available to"));
    pickerLabel->setBuddy(m_picker);

    m_port->setObjectName(QStringLiteral("port"));
    m_port->setAccessibleName(QStringLiteral("Port"));
    m_port->setPlaceholderText(QStringLiteral("Port"));
    connect(m_port, &QLineEdit::textEdited, this, [this](const QString& text) {
        const auto port = parseLocaleInteger(text);
        if (port) {
            m_values.port = *port;
        }
        m_portReads = port.has_value();
        showPortProblem();
    });
    // Leaving a field that reads shows the port as the form stores it (digits, no separators);
    // text that does not read stays as typed, so the owner sees what to correct.
    connect(m_port, &QLineEdit::editingFinished, this, [this] {
        if (m_portReads) {
            m_port->setText(formatPort(m_values.port));
        }
    });
    m_portProblem->setObjectName(QStringLiteral("portProblem"));
    m_portProblem->setWordWrap(true);
    ui::setTextColor(m_portProblem, ui::SemanticColor::red);
    m_path->setObjectName(QStringLiteral("path"));
    m_path->setAccessibleName(QStringLiteral("Path"));
    m_path->setPlaceholderText(m_options.pathPlaceholder);
    connect(m_path, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_values.path = text; });
    QLabel* portLabel = ui::plainLabel(QStringLiteral("Port"));
    portLabel->setBuddy(m_port);
    QLabel* pathLabel = ui::plainLabel(QStringLiteral("Path"));
    pathLabel->setBuddy(m_path);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->addWidget(pickerLabel, 0, 0);
    // As wide as the fields below it, and narrower than its longest choice in a narrow window.
    m_picker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_picker->setMinimumContentsLength(12);
    grid->addWidget(m_picker, 0, 1);
    grid->addWidget(portLabel, 1, 0);
    grid->addWidget(m_port, 1, 1);
    grid->addWidget(m_portProblem, 2, 1);
    grid->addWidget(pathLabel, 3, 0);
    grid->addWidget(m_path, 3, 1);
    grid->setColumnStretch(1, 1);

    m_runtime->setObjectName(QStringLiteral("runtime"));
    QLabel* runtimeLabel = ui::plainLabel(QStringLiteral("Runtime"));
    ui::setTextColor(runtimeLabel, ui::SemanticColor::secondary);
    m_displayURL->setObjectName(QStringLiteral("displayUrl"));
    // A long address is cut in the middle rather than widening the row, so it is not selectable
    // (a selection would copy the "…"): its "Copy" action and Ctrl+C copy the whole of it, which
    // the tooltip also shows.
    m_displayURL->setFocusPolicy(Qt::StrongFocus);
    m_displayURL->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* copyAddress = new QAction(QStringLiteral("Copy"), m_displayURL);
    copyAddress->setObjectName(QStringLiteral("copyAddress"));
    copyAddress->setShortcut(QKeySequence::Copy);
    copyAddress->setShortcutContext(Qt::WidgetShortcut);
    connect(copyAddress, &QAction::triggered, this, [this] {
        if (onCopyAddress && !m_displayURL->fullText().isEmpty()) {
            onCopyAddress(m_displayURL->fullText());
        }
    });
    m_displayURL->addAction(copyAddress);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(ui::textStyleFont(ui::TextStyle::caption, font()).pointSizeF());
    m_displayURL->setFont(mono);
    m_copyURL->setObjectName(QStringLiteral("copyUrl"));
    connect(m_copyURL, &QPushButton::clicked, this, [this] {
        if (onCopyURL) {
            onCopyURL(m_serviceURL);
        }
    });
    m_apply->setObjectName(QStringLiteral("applyEndpoint"));
    connect(m_apply, &QPushButton::clicked, this, [this] { send(onApply); });
    auto* runtimeRow = new QHBoxLayout;
    runtimeRow->setSpacing(8);
    runtimeRow->addWidget(runtimeLabel);
    runtimeRow->addWidget(m_runtime);
    runtimeRow->addWidget(m_displayURL, 1);
    runtimeRow->addWidget(m_copyURL);
    runtimeRow->addStretch(0);
    runtimeRow->addWidget(m_apply);

    // The core's message is a whole sentence that names the address and what to do, so it
    // stands alone; its code, which people quote when they ask for help, is in the tooltip.
    m_serviceError->setObjectName(QStringLiteral("serviceError"));
    m_serviceError->setWordWrap(true);
    m_serviceError->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ui::setTextColor(m_serviceError, ui::SemanticColor::red);

    m_explanation->setObjectName(QStringLiteral("explanation"));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(10);
    column->addLayout(switchRow);
    column->addLayout(grid);
    column->addLayout(runtimeRow);
    column->addWidget(m_serviceError);
    column->addWidget(m_explanation);

    setService(nullptr);
    showValues();
}

core_client::JSONValue::Object EndpointForm::httpSettings() const
{
    using core_client::JSONValue;
    return {{"host", m_values.host.toStdString()},
            {"port", JSONValue(m_values.port)},
            {"path", m_values.path.toStdString()}};
}

void EndpointForm::reloadAfterApply(bool applied, const std::function<void()>& reload)
{
    const Values typed = m_values;
    reload();
    if (!applied) {
        Values shown = m_values;
        shown.port = typed.port;
        shown.path = typed.path;
        // What was typed stays on screen and stays unapplied.
        const Values stored = m_stored;
        setValues(shown);
        m_stored = stored;
    }
}

bool EndpointForm::hasEdits() const
{
    return !m_portReads || m_values.port != m_stored.port || m_values.path != m_stored.path;
}

void EndpointForm::setValues(const Values& values)
{
    m_values = values;
    m_stored = values;
    showValues();
}

void EndpointForm::setSwitchEnabled(bool enabled)
{
    m_switch->setEnabled(enabled);
}

void EndpointForm::setService(const core_client::LocalHTTPService* service)
{
    const bool running = service && service->running;
    m_runtime->setText(running ? QStringLiteral("Running") : QStringLiteral("Stopped"));
    m_displayURL->setFullText(running ? QString::fromStdString(service->displayUrl) : QString());
    m_displayURL->setVisible(running);
    m_serviceURL = running ? QString::fromStdString(service->url) : QString();
    m_copyURL->setVisible(running && m_options.copiesURL);

    const core_client::CoreError* error = service && service->error ? &*service->error : nullptr;
    if (error) {
        const QString message = QString::fromStdString(error->message);
        m_serviceError->setText(message.isEmpty() ? QString::fromStdString(error->code) : message);
        m_serviceError->setToolTip(ui::plainToolTip(QString::fromStdString(error->displayText())));
    } else {
        m_serviceError->clear();
        m_serviceError->setToolTip(QString());
    }
    m_serviceError->setVisible(error != nullptr);
}

void EndpointForm::send(const std::function<void()>& handler)
{
    if (!m_portReads) {
        // The reason is already under the field; focus takes the owner to it.
        m_port->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (handler) {
        handler();
    }
}

void EndpointForm::showPortProblem()
{
    m_portProblem->setText(m_portReads ? QString()
                                       : QStringLiteral("Enter the port as a whole number."));
    m_portProblem->setVisible(!m_portReads);
}

void EndpointForm::showValues()
{
    m_switch->setOn(m_values.enabled);
    m_portReads = true;
    showPortProblem();
    m_port->setText(formatPort(m_values.port));
    m_path->setText(m_values.path);
    showExposure();
}

void EndpointForm::showExposure()
{
    const EndpointExposure exposure = exposureOfHost(m_values.host);
    {
        const QSignalBlocker blocker(m_picker);
        m_picker->setCurrentIndex(exposure == EndpointExposure::thisMac ? 0 : 1);
    }
    m_explanation->setText(explanation(exposure, m_options.credentialSentence));
}

} // namespace quorvel::app::access
