#pragma once

// FileDialogs for tests: each request is recorded and answered from a queue the test fills (an
// empty queue answers "cancelled"). A save that gets a path writes the bytes there for real, the
// way the desktop dialogs do. Answers come from the event loop, after the call has returned, as
// the desktop's dialogs answer.

#include <deque>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QTimer>

#include "app/ui/FileDialogs.h"

namespace quorvel::app::ui::testing {

class ScriptedFileDialogs final : public FileDialogs
{
public:
    void openFile(QWidget*, const OpenFileRequest& request, QObject* context,
                  std::function<void(std::optional<QString> path)> done) override
    {
        openRequests.push_back(request);
        std::optional<QString> answer = take(openAnswers);
        later(context, [answer, done = std::move(done)] { done(answer); });
    }

    void saveFile(QWidget*, const SaveFileRequest& request, QByteArray bytes, QObject* context,
                  std::function<void(SaveOutcome outcome)> done) override
    {
        saveRequests.push_back(request);
        savedBytes.push_back(bytes);
        std::optional<QString> answer = take(saveAnswers);
        // As on the desktop: a chosen place is written even when the asking view is gone.
        QTimer::singleShot(0, [guard = QPointer<QObject>(context), hadContext = context != nullptr,
                               answer, bytes, done = std::move(done)] {
            SaveOutcome outcome;
            if (answer) {
                outcome.path = *answer;
                if (auto error = writeFileAtomically(*answer, bytes)) {
                    outcome.status = SaveOutcome::Status::failed;
                    outcome.errorMessage = *error;
                } else {
                    outcome.status = SaveOutcome::Status::saved;
                }
            }
            if (!hadContext || guard) {
                done(outcome);
            }
        });
    }

    // Each answer is a chosen path, or nothing for a cancelled dialog.
    std::deque<std::optional<QString>> openAnswers;
    std::deque<std::optional<QString>> saveAnswers;
    std::vector<OpenFileRequest> openRequests;
    std::vector<SaveFileRequest> saveRequests;
    std::vector<QByteArray> savedBytes;

private:
    // Runs the answer from the event loop, only while the context (if any was given) lives.
    template <typename Answer> static void later(QObject* context, Answer answer)
    {
        QTimer::singleShot(0, [guard = QPointer<QObject>(context), hadContext = context != nullptr,
                               answer = std::move(answer)] {
            if (!hadContext || guard) {
                answer();
            }
        });
    }

    static std::optional<QString> take(std::deque<std::optional<QString>>& answers)
    {
        if (answers.empty()) {
            return std::nullopt;
        }
        std::optional<QString> answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

} // namespace quorvel::app::ui::testing
