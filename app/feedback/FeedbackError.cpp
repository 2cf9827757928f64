/*
 * Gives the user's sentence for each kind of failure; the number of seconds is not part of the
 * text.
 */
#include "app/feedback/FeedbackError.h"

namespace quorvel::feedback {

QString FeedbackError::description() const
{
    switch (m_kind) {
    case Kind::rateLimited:
        return QStringLiteral("You\u2019ve sent feedback recently. Please wait a moment and try "
                              "again. Your message is still here.");
    // Leaves the switch for the text at the end, which also serves a value outside the
    // enumeration, so some text is returned in every case.
    case Kind::unavailable:
        break;
    case Kind::invalidResponse:
        return QStringLiteral("We couldn\u2019t confirm your feedback was submitted. Your message "
                              "is still here.");
    case Kind::invalidInput:
        return QStringLiteral("Please check the message and email address, then try again.");
    }
    return QStringLiteral("We couldn\u2019t confirm your feedback was submitted. Your message is "
                          "still here; you can try again or copy it.");
}

} // namespace quorvel::feedback
