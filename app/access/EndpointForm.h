#pragma once

// The form of one local HTTP endpoint, shared by the MCP and mobile API pages: the endpoint's
// switch, the "Available to" picker, the port and path fields, the runtime row (with "Copy URL"
// when asked for), the core's reason when the service does not listen where it is asked to, and
// the exposure's explanation. The form holds the page's copy of the settings:
// the switch moves when flipped and stays after a failure, the host changes only through the
// picker or setValues(), and setValues() never reads as an edit. A port text that does not read
// as a 64-bit integer stays in its field with the reason under it, and the form then calls none
// of its handlers: nothing can be sent until the port reads. Editing the fields sends nothing; the
// page decides what a flip, a choice and "Apply endpoint" do.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>

#include <QString>
#include <QWidget>

#include "core_client/JSONValue.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel::core_client {
struct LocalHTTPService;
} // namespace quorvel::core_client

namespace quorvel::app::ui {
class ElidedLabel;
class ToggleSwitch;
} // namespace quorvel::app::ui

namespace quorvel::app::access {

class EndpointForm final : public QWidget
{
public:
    struct Values
    {
        bool enabled = false;
        QString host;
        std::int64_t port = 0;
        QString path;
    };

    struct Options
    {
        QString switchTitle;
        QString pathPlaceholder;
        // Follows the exposure's sentence.
        QString credentialSentence;
        bool copiesURL = false;
    };

    EndpointForm(Options options, Values initial, QWidget* parent = nullptr);

    const Values& values() const { return m_values; }
    // False while the port field holds text that does not read as a port.
    bool hasValidPort() const { return m_portReads; }
    void setValues(const Values& values);
    // A port or path typed and not applied: the fields differ from the values last set.
    bool hasEdits() const;
    // The endpoint's "host", "port" and "path" as the core's network settings take them.
    core_client::JSONValue::Object httpSettings() const;
    // After an apply, shows what is stored again through `reload`. The switch and the picker show
    // what is stored, as controls bound to the core do; a refused port or path stays in its
    // field, next to the core's reason the app shows, so the owner can correct what was typed.
    void reloadAfterApply(bool applied, const std::function<void()>& reload);

    // Disables only the endpoint's switch; the picker, the fields and "Apply endpoint" stay.
    void setSwitchEnabled(bool enabled);
    // The core's report on the running service, or null while no state is loaded. Its error, when
    // it carries one, shows under the runtime row until a report comes without it.
    void setService(const core_client::LocalHTTPService* service);

    // Called after the form has taken the change.
    std::function<void()> onSwitchFlipped;
    std::function<void()> onExposureChosen;
    std::function<void()> onApply;
    // With the service's url.
    std::function<void(const QString&)> onCopyURL;
    // With the whole address shown (the address line's "Copy" and Ctrl+C).
    std::function<void(const QString&)> onCopyAddress;

    ui::ToggleSwitch* enabledSwitch() const { return m_switch; }
    QComboBox* exposurePicker() const { return m_picker; }
    QLineEdit* portField() const { return m_port; }
    QLineEdit* pathField() const { return m_path; }

private:
    void showValues();
    void showExposure();
    void showPortProblem();
    // Runs a handler only when the form can be sent.
    void send(const std::function<void()>& handler);

    Options m_options;
    Values m_values;
    // The values last set from the page, as stored.
    Values m_stored;
    QString m_serviceURL;
    ui::ToggleSwitch* m_switch;
    QComboBox* m_picker;
    QLineEdit* m_port;
    QLabel* m_portProblem;
    bool m_portReads = true;
    QLineEdit* m_path;
    QLabel* m_runtime;
    ui::ElidedLabel* m_displayURL;
    QPushButton* m_copyURL;
    QPushButton* m_apply;
    QLabel* m_serviceError;
    QLabel* m_explanation;
};

} // namespace quorvel::app::access
