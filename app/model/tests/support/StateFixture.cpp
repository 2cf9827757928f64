/*
 * Builds the JSON of a core's whole state from plain fields, so that a test sets only the parts it
 * cares about. json() turns each list of fields into an array, fills the members no field controls
 * with constants, and converts the result to the client's JSON type. complete() prepares a fixture
 * whose records refer to one another by id, and the flag it sets makes json() call
 * addEveryRecordKind before converting. Nothing here checks those ids or the separately stored
 * counts, so a change to one record has to be carried to those that name it.
 */
#include "app/model/tests/support/StateFixture.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <initializer_list>
#include <optional>
#include <utility>

namespace quorvel::app::testing {

namespace {

// A braced list of literals picks this overload, because it matches without converting each
// element to a string; the overload below serves the fixture's own vectors. An empty list gives an
// empty array, not null.
boost::json::array texts(std::initializer_list<const char*> values)
{
    boost::json::array array;
    for (const char* value : values) {
        array.emplace_back(value);
    }
    return array;
}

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

// Connector and root policies share this shape and differ only in the key that holds the
// resource's id, which the caller passes as idKey. The limit is always enabled over 60 seconds, so
// a policy with 10 units gives enabled true, units 10 and window_seconds 60.
boost::json::object policy(const StateFixture::Policy& policy, const char* idKey)
{
    return {{idKey, policy.resourceID},
            {"denied_operations", texts(policy.denied)},
            {"approval_required_operations", texts(policy.approvalRequired)},
            {"rate_limit", rateLimit(true, policy.units, 60)}};
}

// One fixed moment keeps the output the same on every run. The approval's expiry and the scheduled
// occurrence are written out as exactly one day later, so they have to move along with this value.
constexpr const char* timestamp = "2026-01-01T00:00:00Z";

// The configuration block a runtime carries, under its key; nothing for other runtimes.
std::optional<std::pair<const char*, boost::json::object>> runtimeBlock(const std::string& runtime)
{
    // In each branch the returned key is the runtime's own name, and json() uses it as the member
    // name: a connector whose runtime is ssh gets a member called ssh beside its common ones.
    if (runtime == "ssh") {
        return std::pair{"ssh", boost::json::object{
                                    {"authentication", "privateKey"},
                                    {"connection", boost::json::object{{"host", "build.example"},
                                                                       {"port", 22},
                                                                       {"user", "deploy"},
                                                                       {"host_key_sha256", "abc"}}},
                                    {"limits", boost::json::object{{"timeout_ms", 30000},
                                                                   {"output_bytes", 65536}}}}};
    }
    if (runtime == "postgresql") {
        // The writable columns are a subset of the columns: total appears in both lists, id only
        // in the first. The single operation is select. The resource is built apart and moved into
        // the resources array below, which holds just this one.
        boost::json::object resource{{"schema", "public"},
                                     {"table", "orders"},
                                     {"columns", texts({"id", "total"})},
                                     {"writable_columns", texts({"total"})},
                                     {"operations", texts({"select"})}};
        return std::pair{
            "postgresql",
            boost::json::object{{"connection", boost::json::object{{"host", "127.0.0.1"},
                                                                   {"port", 5432},
                                                                   {"database", "shop"},
                                                                   {"user", "reader"},
                                                                   {"tls", "verify-full"}}},
                                {"mode", "scoped"},
                                {"resources", boost::json::array{std::move(resource)}},
                                {"limits", boost::json::object{{"rows", 100},
                                                               {"result_bytes", 65536},
                                                               {"timeout_ms", 5000}}}}};
    }
    if (runtime == "mcp") {
        // The tool's two fingerprints are equal, while those of the launch review in the block
        // below differ (launch-2 against the approved launch-1). One connector therefore shows
        // both a matching and a differing approval; making either pair alike or unlike would lose
        // one of the two cases.
        boost::json::object tool{
            {"definition",
             boost::json::object{{"name", "search"}, {"input_schema", boost::json::object()}}},
            {"fingerprint", "tool-1"},
            {"approved_fingerprint", "tool-1"}};
        return std::pair{"mcp", boost::json::object{
                                    {"tool_access_mode", "selected"},
                                    {"local_launch_review",
                                     boost::json::object{{"fingerprint", "launch-2"},
                                                         {"approved_fingerprint", "launch-1"}}},
                                    {"connection", boost::json::object{{"transport", "stdio"},
                                                                       {"command", "/usr/bin/srv"},
                                                                       {"args", texts({"--ro"})}}},
                                    {"tools", boost::json::array{std::move(tool)}}}};
    }
    if (runtime == "declarative_http") {
        boost::json::object operation{
            {"operation_id", "issues.list"}, {"method", "GET"}, {"path", "/issues"}};
        return std::pair{
            "declarative_http",
            boost::json::object{{"base_url", "https://api.example.com"},
                                {"auth", boost::json::object{{"mode", "bearer"}}},
                                {"operations", boost::json::array{std::move(operation)}}}};
    }
    // Native and eventkit connectors, such as linear and calendar in complete(), end here, and
    // json() then adds no block to them. A misspelt runtime ends here too, without an error.
    return std::nullopt;
}

// Only the port varies between services. json() passes 37373 for mcp_http and 37374 for mobile_api
// and repeats both numbers under network_access, so a changed port has to be changed in both
// places.
boost::json::object service(std::int64_t port)
{
    return {{"running", false}, {"host", "127.0.0.1"}, {"port", port},
            {"path", "/"},      {"url", ""},           {"display_url", ""}};
}

} // namespace

// Fills the fields so that the optional parts of the state occur both present and absent where
// json() distinguishes them. The ids given to roots, connectors and workspaces in the first half
// are used again by the profile in the second half, so renaming one means following it through the
// whole method.
StateFixture StateFixture::complete()
{
    StateFixture fixture;
    fixture.marker = "complete";
    fixture.roots = {{"notes", "brain", "Notes"}, {"papers", "read", "Papers"}};
    // The two operations cover both forms of root types: file.read has none and is written without
    // a root_types member, while file.write is written with root_types holding brain, the type of
    // the notes root.
    fixture.filesystemOperations = {{"file.read", std::nullopt},
                                    {"file.write", std::vector<std::string>{"brain"}}};
    // Each connector below gets its own copy of this catalog. The ids read and write are also the
    // ones used by the linear policy, the draft for local and the approval in addEveryRecordKind.
    const std::vector<Operation> catalog{{"read", true, false}, {"write", true, true}};
    // One connector for each runtime that has a configuration block, plus two whose runtime has
    // none (linear and calendar). Only linear carries a logo, so the others show the state without
    // a logo_id member.
    fixture.connectors = {
        {"linear", "logo-linear", "native", "linear-graphql", catalog, "Linear"},
        {"api", std::nullopt, "declarative_http", "custom-http", catalog, "Issue API"},
        {"local", std::nullopt, "mcp", "mcp-server", catalog, "Local tools"},
        {"shop", std::nullopt, "postgresql", "postgresql", catalog, "Shop database"},
        {"build", std::nullopt, "ssh", "ssh", catalog, "Build host"},
        {"calendar", std::nullopt, "eventkit", "apple-calendar-eventkit", catalog, "Calendar"},
    };
    // Every optional text of this workspace is set, so json() writes all five optional members. It
    // names the papers root, which therefore has to stay in the list of roots above.
    fixture.workspaces = {{"site",
                           "Site",
                           "Marketing site",
                           "https://github.com/acme/site",
                           "acme/site",
                           "/src/site",
                           "papers",
                           {"web"}}};
    // The profile is given the connectors linear and local and the root notes, and has a policy
    // for linear and one for notes. Local is left without a policy on purpose of contrast: it
    // appears only in the drafts set below.
    Profile writer{"writer",
                   {"linear", "local"},
                   {"notes"},
                   {{"linear", {"write"}, {"read"}, 10}},
                   {{"notes", {}, {"file.write"}, 5}}};
    writer.name = "Writer";
    writer.workspaceIDs = {"site"};
    writer.deniedRootIDs = {"papers"};
    writer.deniedConnectorIDs = {"shop"};
    // Setting the optional is what makes json() write connector_policy_drafts. The default profile
    // leaves it unset, so the state holds one profile with the member and one without.
    writer.connectorPolicyDrafts = std::vector<Policy>{{"local", {"write"}, {}, 3}};
    // The order matters: addEveryRecordKind assigns its records to the last profile, so writer has
    // to stay at the end for the credentials, tasks and approvals to belong to it.
    fixture.profiles = {{"default", {}, {}, {}, {}}, writer};
    // The counts are stored, not derived from the records. They are 1 and 1 because
    // addEveryRecordKind writes one pending approval and one status update; adding another of
    // either means raising the number here.
    fixture.pendingApprovals = 1;
    fixture.unreadStatusUpdates = 1;
    fixture.auditEventIDs = {"event-1", "event-2"};
    fixture.everyRecordKind = true;
    return fixture;
}

// Assigns by key, which replaces the empty arrays json() has already put into the state and adds
// connection_setup, which json() does not write itself. It must therefore run on the finished
// state: run earlier, its records would be missing from the object that is built later.
void StateFixture::addEveryRecordKind(boost::json::object& state) const
{
    // The records belong to the last profile, which is writer for complete(). With no profiles at
    // all the id falls back to default, the same id json() writes as the status's
    // access_profile_id.
    const std::string profileID = profiles.empty() ? "default" : profiles.back().id;
    state["connection_setup"] = boost::json::object{{"summary", "Connect over MCP"},
                                                    {"prerequisite", "A credential"},
                                                    {"supported_protocols", "MCP"},
                                                    {"supported_authentication", "Bearer token"}};
    // Two credentials that differ in state: only cred-2 has a revoked_at member, so an active and
    // a revoked one are both present. An active credential is written without the member rather
    // than with null.
    state["access_credentials"] =
        boost::json::array{boost::json::object{{"id", "cred-1"},
                                               {"name", "Laptop"},
                                               {"access_profile_id", profileID},
                                               {"allowed_interfaces", texts({"mcp"})},
                                               {"token_prefix", "qv_ab"},
                                               {"created_at", timestamp},
                                               {"updated_at", timestamp}},
                           boost::json::object{{"id", "cred-2"},
                                               {"name", "Old laptop"},
                                               {"access_profile_id", profileID},
                                               {"allowed_interfaces", texts({"mcp"})},
                                               {"token_prefix", "qv_cd"},
                                               {"created_at", timestamp},
                                               {"updated_at", timestamp},
                                               {"revoked_at", timestamp}}};
    // The phone credential below names this profile by human-1, so the two ids have to change
    // together. The empty workspace list is still written as an array.
    state["human_profiles"] =
        boost::json::array{boost::json::object{{"id", "human-1"},
                                               {"name", "Sam"},
                                               {"role", "operator"},
                                               {"workspace_ids", boost::json::array()},
                                               {"created_at", timestamp},
                                               {"updated_at", timestamp}}};
    state["human_credentials"] =
        boost::json::array{boost::json::object{{"id", "hcred-1"},
                                               {"name", "Phone"},
                                               {"human_profile_id", "human-1"},
                                               {"allowed_interfaces", texts({"mobile"})},
                                               {"token_prefix", "qh_ef"},
                                               {"created_at", timestamp},
                                               {"updated_at", timestamp}}};
    // The only record here with a related list, which holds one entry of type url. It is the
    // update that complete() counts in unreadStatusUpdates.
    state["status_updates"] = boost::json::array{boost::json::object{
        {"id", "update-1"},
        {"short_id", "U1"},
        {"sequence", 1},
        {"access_profile_id", profileID},
        {"actor", "agent"},
        {"interface", "mcp"},
        {"title", "Drafted the release notes"},
        {"body", "See the notes folder."},
        {"related",
         boost::json::array{boost::json::object{{"type", "url"}, {"url", "https://example.com"}}}},
        {"created_at", timestamp},
        {"updated_at", timestamp}}};
    state["tasks"] =
        boost::json::array{boost::json::object{{"id", "task-1"},
                                               {"created_by_access_profile_id", profileID},
                                               {"created_by_actor", "owner"},
                                               {"title", "Review the draft"},
                                               {"status", "ready"},
                                               {"created_at", timestamp},
                                               {"updated_at", timestamp}}};
    // The status pending is what complete() counts in pendingApprovals. The operation write exists
    // in the shared catalog, and the expiry lies one day after the creation, at
    // 2026-01-02T00:00:00Z.
    state["approvals"] =
        boost::json::array{boost::json::object{{"id", "approval-1"},
                                               {"status", "pending"},
                                               {"created_at", timestamp},
                                               {"updated_at", timestamp},
                                               {"expires_at", "2026-01-02T00:00:00Z"},
                                               {"access_profile_id", profileID},
                                               {"actor", "agent"},
                                               {"original_interface", "mcp"},
                                               {"target_type", "connector"},
                                               {"tool_name", "write"},
                                               {"operation_id", "write"},
                                               {"summary", "Write one issue"},
                                               {"input", boost::json::object{{"title", "Bug"}}},
                                               {"input_fingerprint", "input-1"}}};
    // The rule repeats every day from dtstart, 2026-01-01 at midnight UTC, so its second date is
    // 2026-01-02 at midnight. The run below stands for the first date and the occurrence after it
    // for the second; a different rule or start would have to move both.
    boost::json::object schedule{
        {"rrule", "FREQ=DAILY;INTERVAL=1"}, {"dtstart", timestamp}, {"timezone", "UTC"}};
    state["scheduled_tasks"] =
        boost::json::array{boost::json::object{{"id", "scheduled-1"},
                                               {"access_profile_id", profileID},
                                               {"title", "Morning summary"},
                                               {"prompt", "Summarise the inbox"},
                                               {"enabled", true},
                                               {"schedule", std::move(schedule)},
                                               {"created_at", timestamp},
                                               {"updated_at", timestamp}}};
    // The run points to its task by task_id and repeats the task's title and prompt as snapshots,
    // so the three texts agree only as long as they are edited together.
    state["scheduled_task_runs"] =
        boost::json::array{boost::json::object{{"id", "run-1"},
                                               {"task_id", "scheduled-1"},
                                               {"access_profile_id", profileID},
                                               {"status", "pending"},
                                               {"scheduled_for", timestamp},
                                               {"title_snapshot", "Morning summary"},
                                               {"prompt_snapshot", "Summarise the inbox"},
                                               {"created_at", timestamp},
                                               {"updated_at", timestamp}}};
    // An occurrence has no id of its own here: the task's id and the date together tell which one
    // it is.
    state["scheduled_task_occurrences"] =
        boost::json::array{boost::json::object{{"task_id", "scheduled-1"},
                                               {"access_profile_id", profileID},
                                               {"scheduled_for", "2026-01-02T00:00:00Z"},
                                               {"title", "Morning summary"},
                                               {"prompt", "Summarise the inbox"}}};
}

// Builds each list first and moves it into the state afterwards, so the lists are empty once the
// state exists. The method is const and leaves the fixture unchanged, so a test can alter a field
// and call it again to get the next state.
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
        // A profile without a name shows its id, so the default profile of complete() is named
        // default. The rate limit and the configuration mode are constants, both disabled,
        // whatever the fixture holds.
        profileList.emplace_back(boost::json::object{
            {"id", profile.id},
            {"name", profile.name.value_or(profile.id)},
            {"root_ids", texts(profile.rootIDs)},
            {"connector_ids", texts(profile.connectorIDs)},
            {"workspace_ids", texts(profile.workspaceIDs)},
            {"denied_root_ids", texts(profile.deniedRootIDs)},
            {"denied_connector_ids", texts(profile.deniedConnectorIDs)},
            {"denied_operations", texts(profile.deniedOperations)},
            {"rate_limit", rateLimit(false, 100, 60)},
            {"configuration_mode",
             boost::json::object{{"enabled", false}, {"allowed_operations", boost::json::array()}}},
            {"connector_operation_policies", std::move(connectorPolicies)},
            {"root_operation_policies", std::move(rootPolicies)},
            {"created_at", "2026-01-01T00:00:00Z"},
            {"updated_at", "2026-01-01T00:00:00Z"},
        });
        // Unset and empty differ: without drafts the member is absent, while an empty vector gives
        // an empty array. The member is added through back(), which is still this profile because
        // the next one is appended only in the next round.
        if (profile.connectorPolicyDrafts) {
            boost::json::array drafts;
            for (const auto& p : *profile.connectorPolicyDrafts) {
                drafts.emplace_back(policy(p, "connector_id"));
            }
            profileList.back().as_object()["connector_policy_drafts"] = std::move(drafts);
        }
    }
    boost::json::array connectorList;
    for (const auto& connector : connectors) {
        boost::json::array catalog;
        for (const auto& operation : connector.catalog) {
            // Only the id and the two flags come from the fixture. The title repeats the id, and
            // the capability is read for every operation, including one whose id is write.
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
        // Optional members are left out when unset, never written as null, so a reader meets the
        // missing key itself.
        if (connector.logoID) {
            object["logo_id"] = *connector.logoID;
        }
        if (connector.displayCategory) {
            object["display_category"] = *connector.displayCategory;
        }
        // The block's key becomes the member name, and the block is moved out of the local
        // optional, which is not used again.
        if (auto block = runtimeBlock(connector.runtime)) {
            object[block->first] = std::move(block->second);
        }
        connectorList.emplace_back(std::move(object));
    }
    boost::json::array rootList;
    for (const auto& root : roots) {
        // A root without a path gets one made from its id, so the id notes gives /srv/notes.
        // Distinct ids thus give distinct default paths.
        rootList.emplace_back(boost::json::object{{"id", root.id},
                                                  {"name", root.name.value_or(root.id)},
                                                  {"type", root.type},
                                                  {"path", root.path.value_or("/srv/" + root.id)},
                                                  {"created_at", "2026-01-01T00:00:00Z"}});
    }
    boost::json::array workspaceList;
    for (const auto& workspace : workspaces) {
        boost::json::object object{{"id", workspace.id},
                                   {"title", workspace.title},
                                   {"labels", texts(workspace.labels)},
                                   {"created_at", "2026-01-01T00:00:00Z"},
                                   {"updated_at", "2026-01-01T00:00:00Z"}};
        // Pairs each key with a pointer to the workspace's field, so no text is copied until it is
        // written. In the loop below the first star follows the pointer and the second opens the
        // optional; an unset field adds no key.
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
    // The events differ only in their id and keep the order of the fixture's list, so event-1
    // comes before event-2 for complete().
    for (const auto& id : auditEventIDs) {
        audit.emplace_back(boost::json::object{{"event_id", id},
                                               {"timestamp", "2026-01-01T00:00:00Z"},
                                               {"actor", "agent"},
                                               {"interface", "mcp"},
                                               {"action", "read"},
                                               {"allowed_or_denied", "allowed"}});
    }
    // The marker is written as config_path and nowhere else, which lets a test tell one state from
    // another by that member. The number of profiles is taken from the list, giving 2 for
    // complete(). The record arrays the fixture has no fields for start empty, so the keys exist
    // even when everyRecordKind is off.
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
    // Has to come after the state is built and before it is converted, because the added records
    // replace members of this object.
    if (everyRecordKind) {
        addEveryRecordKind(state);
    }
    // A failed conversion is not reported: the caller gets a default-constructed value instead of
    // the state.
    auto converted = core_client::JSONValue::fromJson(state);
    return converted ? std::move(*converted) : core_client::JSONValue();
}

} // namespace quorvel::app::testing
