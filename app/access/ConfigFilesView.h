#pragma once

// The configuration files page: where the core keeps its configuration and its audit log, as it
// reports them, with "Reveal" to show each in the file manager, and a note on where things are
// stored. It changes nothing and keeps nothing: the rows follow every state install.
//
// Threads: main thread only. The model and the platform services outlive the page.

#include <memory>

#include <QPointer>
#include <QWidget>

#include "app/ui/PageContext.h"

class QFormLayout;
class QLabel;
class QPushButton;

namespace quorvel::app::access {

class ConfigFilesView final : public QWidget
{
public:
    explicit ConfigFilesView(const ui::PageContext& context, QWidget* parent = nullptr);

private:
    struct FileRow
    {
        QLabel* path;
        QPushButton* reveal;
    };

    FileRow addFileRow(QFormLayout* form, const QString& title, const QString& name);
    void refresh();

    QPointer<AppModel> m_model;
    std::shared_ptr<platform::PlatformServices> m_platform;
    FileRow m_configuration;
    FileRow m_audit;
};

} // namespace quorvel::app::access
