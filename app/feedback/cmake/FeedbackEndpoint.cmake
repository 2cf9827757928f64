# The feedback service's address as a build may set it: empty (no service), or an https address
# of a host, an optional port and exactly the path "/v1/feedback" - no user information, query
# or fragment. Sets `out_var` to the reason a value is refused, or to "" when it is accepted.
function(quorvel_feedback_endpoint_problem value out_var)
    set(host "([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?|\\[[0-9A-Fa-f:.]+\\])")
    if(value STREQUAL "" OR value MATCHES "^https://${host}(:[0-9]+)?/v1/feedback$")
        set(${out_var} "" PARENT_SCOPE)
    else()
        set(${out_var}
            "QUORVEL_FEEDBACK_ENDPOINT must be empty or an address of the form \"https://HOST[:PORT]/v1/feedback\", not \"${value}\""
            PARENT_SCOPE)
    endif()
endfunction()
