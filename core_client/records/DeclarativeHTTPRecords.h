#pragma once

// The configuration of a connector whose operations are declared HTTP requests (REST, GraphQL
// or JMAP): base URL, authentication and the named operations with their scopes. No secret is
// part of these records. Every key is the field's name.

#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "core_client/JSONValue.h"

namespace quorvel::core_client {

struct GraphQLOperationScope
{
    std::string document;
    std::vector<std::string> rootFields;
    JSONValue variables; // required; a JSON null is the null value
};
BOOST_DESCRIBE_STRUCT(GraphQLOperationScope, (), (document, rootFields, variables))

struct JMAPOperationScope
{
    std::string method;
    std::string accountId;
    std::vector<std::string> mailboxIds;
    std::optional<std::string> action;
    std::optional<std::string> sendScope; // "account" is account-wide sending authority
    JSONValue input;                      // required; a JSON null is the null value
};
BOOST_DESCRIBE_STRUCT(JMAPOperationScope, (),
                      (method, accountId, mailboxIds, action, sendScope, input))

struct DeclarativeHTTPOperation
{
    std::string operationId;
    std::string method;
    std::string path;
    std::optional<JSONValue> inputSchema; // a JSON null is absent
    std::optional<GraphQLOperationScope> graphql;
    std::optional<JMAPOperationScope> jmap;

    // Identity in lists. Operations with the same id are all kept, in order.
    const std::string& id() const { return operationId; }
};
BOOST_DESCRIBE_STRUCT(DeclarativeHTTPOperation, (),
                      (operationId, method, path, inputSchema, graphql, jmap))

struct CustomOAuthSettings
{
    std::string clientId;
    std::string authorizationEndpoint;
    std::string tokenEndpoint;
    std::optional<std::string> redirectUri;
    std::vector<std::string> scopes;
    std::string clientAuth;
};
BOOST_DESCRIBE_STRUCT(CustomOAuthSettings, (),
                      (clientId, authorizationEndpoint, tokenEndpoint, redirectUri, scopes,
                       clientAuth))

struct DeclarativeHTTPAuth
{
    std::optional<CustomOAuthSettings> oauth;
    // "none", "header", "oauth2", "aws_sigv4"; the screens show any other word as a bearer
    // token. Nothing ties the optional fields to the mode.
    std::string mode;
    std::optional<std::string> service;
    std::optional<std::string> region;
    std::optional<std::string> headerName;
    std::optional<std::string> prefix;
};
BOOST_DESCRIBE_STRUCT(DeclarativeHTTPAuth, (), (oauth, mode, service, region, headerName, prefix))

struct DeclarativeHTTPConfig
{
    std::string baseUrl;
    std::optional<DeclarativeHTTPAuth> auth;
    std::optional<std::vector<DeclarativeHTTPOperation>> operations; // absent is not empty
};
BOOST_DESCRIBE_STRUCT(DeclarativeHTTPConfig, (), (baseUrl, auth, operations))

} // namespace quorvel::core_client
