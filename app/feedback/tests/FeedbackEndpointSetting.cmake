# cmake -P FeedbackEndpointSetting.cmake: the endpoint values a build accepts and refuses.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/FeedbackEndpoint.cmake)

set(accepted
    ""
    "https://feedback.example.com/v1/feedback"
    "https://feedback.example.com:8443/v1/feedback"
    "https://127.0.0.1/v1/feedback"
    "https://[::1]:8443/v1/feedback")
set(refused
    "http://feedback.example.com/v1/feedback"
    "HTTPS://feedback.example.com/v1/feedback"
    "https://feedback.example.com"
    "https://feedback.example.com/"
    "https://feedback.example.com/v1/feedback/"
    "https://feedback.example.com/v2/feedback"
    "https://feedback.example.com/v1/feedback?x=1"
    "https://feedback.example.com/v1/feedback#top"
    "https://me@feedback.example.com/v1/feedback"
    "https:///v1/feedback"
    "https://:443/v1/feedback"
    "https://feedback example.com/v1/feedback")

set(failures 0)
foreach(value IN LISTS accepted)
    quorvel_feedback_endpoint_problem("${value}" problem)
    if(NOT problem STREQUAL "")
        message(SEND_ERROR "refused, should be accepted: \"${value}\"")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()
foreach(value IN LISTS refused)
    quorvel_feedback_endpoint_problem("${value}" problem)
    if(problem STREQUAL "")
        message(SEND_ERROR "accepted, should be refused: \"${value}\"")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} endpoint value(s) judged wrongly")
endif()
