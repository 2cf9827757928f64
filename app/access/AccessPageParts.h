#pragma once

// Pieces the access pages share: the header button with a symbol, the small secondary note, the
// selectable monospaced sample line, the programs the sample lines name, and the integer field of
// the endpoint forms.
//
// Threads: main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QString>

class QLabel;
class QPushButton;
class QWidget;

namespace quorvel::app::access {

// What stands for a token in the sample lines: the prefix issued tokens start with, then "…".
inline const QString sampleTokenPlaceholder = QStringLiteral("qv_\u2026");
// The arguments of the CLI page's sample command: a read of the reminder lists of a Reminders
// connection, whose id the app makes as "apple-reminders-" and eight characters.
inline const QString cliSampleArguments =
    QStringLiteral("connector apple-reminders-\u2026 reminders.lists.list");

// Asks before a credential is revoked, as deleting anything else asks: a revoked credential
// cannot be used again, and whatever holds it loses access at once. `revoke` runs only when the
// owner confirms (Cancel is the default answer); `consequence` says who loses access.
void confirmCredentialRevoke(QWidget* parent, const QString& credentialName,
                             const QString& consequence, std::function<void()> revoke);

QPushButton* headerButton(const QString& title, const QString& symbol, QWidget* parent);
// Small text in the secondary colour, wrapped.
QLabel* noteLabel(const QString& text);
// Monospaced, selectable plain text.
QLabel* sampleLineLabel(const QString& text);
// A heading with a symbol before it, as one row.
QWidget* symbolHeading(const QString& title, const QString& symbol);

// <bundle>/Contents/MacOS/<program> when the bundle holds it, else the program beside the running
// app's executable.
QString bundledProgramPath(const std::filesystem::path& bundleDirectory, const QString& program);
// The environment a sample line starts with: MARVETH_HOME when the programs it names must be
// handed this app's data home (see dataHomeForStartedPrograms()), then the token's variable.
QString sampleEnvironment(const std::optional<std::string>& dataHome);
// The text as one word of a shell command line: as it is when it holds only characters no shell
// reads specially, else in single quotes.
QString shellWord(const QString& text);

// The whole text read as an integer in the locale's format (group separators allowed); nothing
// when it does not read or does not fit in 64 bits.
std::optional<std::int64_t> parseLocaleInteger(const QString& text);
// A port number in the locale's digits without group separators: a port is a name, not an
// amount, and "37,373" reads as neither.
QString formatPort(std::int64_t value);

} // namespace quorvel::app::access
