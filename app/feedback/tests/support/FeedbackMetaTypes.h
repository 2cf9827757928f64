#pragma once

// Types the feedback suites use as data columns, declared once for every suite of the executable.

#include "app/feedback/FeedbackError.h"

#include <QMetaType>
#include <QString>

#include <optional>

Q_DECLARE_METATYPE(quorvel::feedback::FeedbackSubmitResult)
Q_DECLARE_METATYPE(std::optional<QString>)
