#pragma once

// The seam between the feedback model and the transport: FeedbackClient sends to the service,
// tests give the model a scripted stand-in.
//
// Threads: called on the main thread; the task resumes its awaiter there. The object must live
// until every task it returned has finished.

#include <QCoro/QCoroTask>

#include "app/feedback/FeedbackError.h"
#include "app/feedback/FeedbackSubmission.h"

namespace quorvel::feedback {

class FeedbackSubmitting
{
public:
    virtual ~FeedbackSubmitting() = default;

    // Accepted means the service confirmed the submission. An implementation may also throw;
    // the model treats that as the service being unavailable.
    virtual QCoro::Task<FeedbackSubmitResult> submit(FeedbackSubmission submission) = 0;
    // Whether there is a service to send to at all; a build without one sends nothing.
    virtual bool isConfigured() const { return true; }
};

} // namespace quorvel::feedback
