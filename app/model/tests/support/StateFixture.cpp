#include "app/model/tests/support/StateFixture.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <utility>

namespace quorvel::app::testing {

namespace {

boost::json::array texts(const std::vector<std::string>& values)
{
    boost::json::array array;
    for (const auto& value : values) {
        array.emplace_back(value);
    }
    return array;
}

boost::json::object rateLimit(bool enabled, std::int64_t units, std::int64_t window)
{
    return {{"enabled", enabled}, {"units", units}, {"window_seconds", window}};
}

boost::json::object policy(const StateFixture::Policy& policy, const char* idKey)
{
    return {{idKey, policy.resourceID},
            {"denied_operations", texts(policy.denied)},
            {"approval_required_operations", texts(policy.approvalRequired)},
            {"rate_limit", rateLimit(true, policy.units, 60)}};
}

boost::json::object service(std::int64_t port)
{
    return {{"running", false}, {"host", "127.0.0.1"}, {"port", port},
            {"path", "/"},      {"url", ""},           {"display_url", ""}};
}

} // namespace

core_client::JSONValue StateFixture::json() const
{
    boost::json::array profileList;
    for (const auto& profile : profiles) {
        boost::json::array connectorPolicies;
        for (const auto& p : profile.connectorPolicies) {
            connectorPolicies.emplace_back(policy(p, "connector_id"));
        }
        boost::json::array rootPolicies;
        for (const auto& p : profile.rootPolicies) {
            rootPolicies.emplace_back(policy(p, "root_id"));
        }
        profileList.emplace_back(boost::json::object{
            {"id", profile.id},
            {"name", profile.name.value_or(profile.id)},
            {"root_ids", texts(profile.rootIDs)},
            {"connector_ids", texts(profile.connectorIDs)},
            {"workspace_ids", texts(profile.workspaceIDs)},
            {"denied_root_ids", texts(profile.deniedRootIDs)},
            {"denied_connector_ids", texts(profile.deniedConnectorIDs)},
            {"denied_operations", boost::json::array()},
            {"rate_limit", rateLimit(false, 100, 60)},
            {"configuration_mode",
             boost::json::object{{"enabled", false}, {"allowed_operations", boost::json::array()}}},
            {"connector_operation_policies", std::move(connectorPolicies)},
            {"root_operation_policies", std::move(rootPolicies)},
            {"created_at", "2026-01-01T00:00:00Z"},
            {"updated_at", "2026-01-01T00:00:00Z"},
        });
    }
    boost::json::array connectorList;
    for (const auto& connector : connectors) {
        boost::json::array catalog;
        for (const auto& operation : connector.catalog) {
            catalog.emplace_back(boost::json::object{
                {"id", operation.id},
                {"title", operation.id},
                {"description", ""},
                {"capability", "read"},
                {"category", "general"},
                {"sensitivity", "low"},
                {"connector_allowed", operation.connectorAllowed},
                {"approval_default", operation.approvalDefault},
            });
        }
        boost::json::object object{
            {"id", connector.id},
            {"name", connector.name.value_or(connector.id)},
            {"runtime", connector.runtime},
            {"manifest_id", connector.manifestID},
            {"auth", boost::json::object{{"type", "none"}}},
            {"operation_preset_id", "default"},
            {"allowed_operations", boost::json::array()},
            {"constraints", boost::json::object()},
            {"requires_secret", false},
            {"has_secret", false},
            {"operations", boost::json::array()},
            {"operation_catalog", std::move(catalog)},
            {"created_at", "2026-01-01T00:00:00Z"},
            {"updated_at", "2026-01-01T00:00:00Z"},
        };
        if (connector.logoID) {
            object["logo_id"] = *connector.logoID;
        }
        connectorList.emplace_back(std::move(object));
    }
    boost::json::array rootList;
    for (const auto& root : roots) {
        rootList.emplace_back(boost::json::object{{"id", root.id},
                                                  {"name", root.name.value_or(root.id)},
                                                  {"type", root.type},
                                                  {"path", "/srv/" + root.id},
                                                  {"created_at", "2026-01-01T00:00:00Z"}});
    }
    boost::json::array workspaceList;
    for (const auto& workspace : workspaces) {
        boost::json::object object{{"id", workspace.id},
                                   {"title", workspace.title},
                                   {"labels", texts(workspace.labels)},
                                   {"created_at", "2026-01-01T00:00:00Z"},
                                   {"updated_at", "2026-01-01T00:00:00Z"}};
        const std::pair<const char*, const std::optional<std::string>*> optionals[] = {
            {"description", &workspace.description},
            {"github_repo_url", &workspace.githubRepoURL},
            {"github_repo_full_name", &workspace.githubRepoFullName},
            {"local_path_hint", &workspace.localPathHint},
            {"root_id", &workspace.rootID},
        };
        for (const auto& [key, value] : optionals) {
            if (*value) {
                object[key] = **value;
            }
        }
        workspaceList.emplace_back(std::move(object));
    }
    boost::json::array operationList;
    for (const auto& operation : filesystemOperations) {
        boost::json::object object{{"id", operation.id},
                                   {"description", ""},
                                   {"capability", "read"},
                                   {"sensitivity", "low"}};
        if (operation.rootTypes) {
            object["root_types"] = texts(*operation.rootTypes);
        }
        operationList.emplace_back(std::move(object));
    }
    boost::json::array audit;
    for (const auto& id : auditEventIDs) {
        audit.emplace_back(boost::json::object{{"event_id", id},
                                               {"timestamp", "2026-01-01T00:00:00Z"},
                                               {"actor", "agent"},
                                               {"interface", "mcp"},
                                               {"action", "read"},
                                               {"allowed_or_denied", "allowed"}});
    }
    boost::json::object state{
        {"status",
         boost::json::object{{"initialized", true},
                             {"config_path", marker},
                             {"audit_path", "/tmp/audit.jsonl"},
                             {"root_count", 0},
                             {"connector_count", 0},
                             {"access_profile_id", "default"},
                             {"access_profile_count", static_cast<std::int64_t>(profiles.size())}}},
        {"roots", std::move(rootList)},
        {"connectors", std::move(connectorList)},
        {"filesystem_operations", std::move(operationList)},
        {"rate_limit_defaults", boost::json::object{{"profile", rateLimit(false, 100, 60)},
                                                    {"connector", rateLimit(false, 50, 60)},
                                                    {"root", rateLimit(false, 20, 60)}}},
        {"access_profiles", std::move(profileList)},
        {"access_credentials", boost::json::array()},
        {"human_profiles", boost::json::array()},
        {"human_credentials", boost::json::array()},
        {"workspaces", std::move(workspaceList)},
        {"status_updates", boost::json::array()},
        {"tasks", boost::json::array()},
        {"approvals", boost::json::array()},
        {"operational_counts", boost::json::object{{"pending_approvals", pendingApprovals},
                                                   {"unread_status_updates", unreadStatusUpdates},
                                                   {"active_tasks", 0},
                                                   {"due_scheduled_task_runs", 0},
                                                   {"upcoming_scheduled_tasks_today", 0},
                                                   {"denied_requests_24h", 0}}},
        {"scheduled_tasks", boost::json::array()},
        {"scheduled_task_runs", boost::json::array()},
        {"scheduled_task_occurrences", boost::json::array()},
        {"audit", std::move(audit)},
        {"local_services",
         boost::json::object{{"mcp_http", service(37373)}, {"mobile_api", service(37374)}}},
        {"network_access",
         boost::json::object{
             {"cli", boost::json::object{{"enabled", true}}},
             {"mcp", boost::json::object{{"enabled", true},
                                         {"stdio_enabled", true},
                                         {"http_enabled", false},
                                         {"http", boost::json::object{{"host", "127.0.0.1"},
                                                                      {"port", 37373},
                                                                      {"path", "/mcp"}}}}},
             {"mobile_api", boost::json::object{{"enabled", false},
                                                {"http", boost::json::object{{"host", "127.0.0.1"},
                                                                             {"port", 37374},
                                                                             {"path", "/api"}}}}}}},
    };
    auto converted = core_client::JSONValue::fromJson(state);
    return converted ? std::move(*converted) : core_client::JSONValue();
}

} // namespace quorvel::app::testing
