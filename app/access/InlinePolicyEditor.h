#pragma once

// The inline operation-policy editors of one agent profile for one folder or one connector, shown
// inside that resource's card. They have no Save button: every change goes to the profile's
// PolicyAutosave for the resource (kept by AppModel), which stores it at once. The draft, the
// status and any error live in the autosave, so an editor built again finds them as they were.
//
// The editor works out the resource's operations and its starting values from the profile and
// the state, and works the operations out again at every install (rows are rebuilt only when the
// list changes). The profile, folder and connector are the values the host built it with.
//
// Threads: main thread only. The model outlives the editor or is observed through a QPointer;
// saves and reloads the editor starts never refer to it, so they may end after it is gone.

#include <QPointer>
#include <QWidget>

#include "core_client/records/AccessRecords.h"
#include "core_client/records/ConnectorRecords.h"

namespace quorvel::app {
class AppModel;
class PolicyAutosave;
} // namespace quorvel::app

namespace quorvel::app::access {

class InlinePolicyEditor;

// The policy of a folder for the profile. The host builds it only for a folder the profile
// grants.
class InlineRootPolicyEditor final : public QWidget
{
public:
    InlineRootPolicyEditor(AppModel* model, core_client::Root root,
                           core_client::AccessProfile profile, QWidget* parent = nullptr);

    PolicyAutosave* autosave() const;
    // Hands the current draft to the autosave.
    void saveChanges();

private:
    void updateOperations();

    QPointer<AppModel> m_model;
    core_client::Root m_root;
    core_client::AccessProfile m_profile;
    InlinePolicyEditor* m_editor;
};

// The policy of a connector for the profile: for a connector the profile grants, or for an SSH
// connector it does not grant.
class InlineConnectorPolicyEditor final : public QWidget
{
public:
    InlineConnectorPolicyEditor(AppModel* model, core_client::Connector connector,
                                core_client::AccessProfile profile, QWidget* parent = nullptr);

    PolicyAutosave* autosave() const;
    void saveChanges();

private:
    void updateOperations();

    QPointer<AppModel> m_model;
    core_client::Connector m_connector;
    core_client::AccessProfile m_profile;
    InlinePolicyEditor* m_editor;
};

} // namespace quorvel::app::access
