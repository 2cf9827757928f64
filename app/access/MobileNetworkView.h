#pragma once

// The mobile API page: the core's local HTTP endpoint for human profiles' mobile and API
// clients. Like the MCP page it keeps its own copy of the settings, loaded when it is built,
// whenever the stored on/off differs from the last value seen, and after every apply ends. Each
// flip, choice and "Apply endpoint" sends the whole form as it stood; "Copy URL" copies the
// service's url, not the address shown.
//
// Threads: main thread only. The model outlives the page; operations the page starts hold it
// through a QPointer.

#include <optional>

#include <QPointer>
#include <QWidget>

#include "app/ui/PageContext.h"

namespace quorvel::app::access {

class EndpointForm;

class MobileNetworkView final : public QWidget
{
public:
    explicit MobileNetworkView(const ui::PageContext& context, QWidget* parent = nullptr);

    EndpointForm* endpointForm() const { return m_form; }

private:
    void load();
    void applyEndpoint();
    void stateInstalled();

    QPointer<AppModel> m_model;
    std::optional<bool> m_seenEnabled;
    EndpointForm* m_form;
};

} // namespace quorvel::app::access
