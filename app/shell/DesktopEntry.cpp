#include "app/shell/DesktopEntry.h"

#include "foundation/Files.h"

#include <QFile>
#include <QSaveFile>
#include <QStringList>
#include <QtGlobal>

#include <system_error>

namespace quorvel::app::shell {

namespace {

constexpr qint64 maximumEntryBytes = 64 * 1024;

std::optional<QString> readSmallFile(const std::filesystem::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly) || file.size() > maximumEntryBytes) {
        return std::nullopt;
    }
    return QString::fromUtf8(file.read(maximumEntryBytes));
}

// The program as one quoted argument of an Exec value: inside double quotes `"`, `` ` ``, `$`
// and `\` take a backslash, a literal `%` is doubled, and then the value as a whole escapes its
// backslashes once more.
QString execValue(const QString& program)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar character : program) {
        if (character == QLatin1Char('"') || character == QLatin1Char('`') ||
            character == QLatin1Char('$') || character == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        quoted += character;
        if (character == QLatin1Char('%')) {
            quoted += QLatin1Char('%');
        }
    }
    quoted += QLatin1Char('"');
    return quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

QString stringValue(QString text)
{
    return text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

} // namespace

std::filesystem::path userApplicationsDirectory()
{
    return foundation::userDataDirectory() / "applications";
}

std::optional<QString> desktopEntryForProgram(const QString& shipped,
                                              const std::filesystem::path& program)
{
    const QString path = QString::fromStdString(program.string());
    if (path.toStdString() != program.string()) {
        return std::nullopt; // not UTF-8: the entry could not name it
    }
    for (const QChar character : path) {
        if (character.unicode() < 0x20 || character.unicode() == 0x7f) {
            return std::nullopt;
        }
    }
    QStringList lines = shipped.split(QLatin1Char('\n'));
    bool inMainGroup = false;
    bool execReplaced = false;
    bool tryExecReplaced = false;
    for (QString& line : lines) {
        if (line.startsWith(QLatin1Char('['))) {
            inMainGroup = line == QStringLiteral("[Desktop Entry]");
        } else if (inMainGroup && line.startsWith(QStringLiteral("Exec="))) {
            line = QStringLiteral("Exec=") + execValue(path);
            execReplaced = true;
        } else if (inMainGroup && line.startsWith(QStringLiteral("TryExec="))) {
            line = QStringLiteral("TryExec=") + stringValue(path);
            tryExecReplaced = true;
        }
    }
    if (!execReplaced || !tryExecReplaced) {
        return std::nullopt;
    }
    return lines.join(QLatin1Char('\n'));
}

bool installDesktopEntry(const std::filesystem::path& bundle,
                         const std::filesystem::path& applicationsDirectory)
{
    const auto shipped = readSmallFile(bundle / "Contents" / "Resources" / desktopEntryFileName);
    if (!shipped) {
        qWarning("The bundle's desktop entry could not be read; the launcher will not list "
                 "Quorvel.");
        return false;
    }
    const auto entry = desktopEntryForProgram(*shipped, bundle / "Contents" / "MacOS" / "Quorvel");
    if (!entry) {
        qWarning("The app's path cannot be written into a desktop entry; the launcher will not "
                 "list Quorvel.");
        return false;
    }
    const std::filesystem::path target = applicationsDirectory / desktopEntryFileName;
    if (readSmallFile(target) == entry) {
        return true;
    }
    std::error_code error;
    if (!std::filesystem::is_directory(applicationsDirectory, error)) {
        std::filesystem::create_directories(applicationsDirectory, error);
        std::filesystem::permissions(applicationsDirectory, std::filesystem::perms::owner_all,
                                     error);
    }
    QSaveFile file(QString::fromStdString(target.string()));
    if (!file.open(QIODevice::WriteOnly) || file.write(entry->toUtf8()) < 0 || !file.commit()) {
        qWarning("The desktop entry could not be installed: %s", qPrintable(file.errorString()));
        return false;
    }
    return true;
}

} // namespace quorvel::app::shell
