/*
 * Installs the app's launcher entry and icon for the current user and makes the app the default
 * for link schemes that have none. installDesktopEntry() reads the entry shipped in the bundle,
 * has desktopEntryForProgram() fit it to the bundle's path, installs the icon and writes the
 * result. registerUrlSchemeDefaults() works separately and adds missing lines to mimeapps.list.
 * Each target is compared or searched before writing, so repeated runs leave a current file alone.
 */
#include "app/shell/DesktopEntry.h"

#include "foundation/Files.h"

#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <QtGlobal>

#include <system_error>

namespace quorvel::app::shell {

namespace {

// The default limit of readSmallFile(), 65536 bytes. It applies to the icon as well as to the
// entry.
constexpr qint64 maximumEntryBytes = 64 * 1024;
// Larger, because mimeapps.list is shared and holds other programs' associations too.
constexpr qint64 maximumMimeAppsBytes = 1024 * 1024;

// Gives nullopt for a file that cannot be opened or is over the limit; a file of exactly the limit
// is accepted. An empty file gives an empty string, which callers can tell from a failure.
std::optional<QString> readSmallFile(const std::filesystem::path& path,
                                     qint64 maximumBytes = maximumEntryBytes)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly) || file.size() > maximumBytes) {
        return std::nullopt;
    }
    return QString::fromUtf8(file.read(maximumBytes));
}

// QSaveFile writes to a temporary file and replaces the target only in commit(), so a failure at
// any step leaves the old file as it was. The directory must already exist.
bool writeTextFile(const std::filesystem::path& path, const QString& text)
{
    QSaveFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        qWarning("%s could not be written: %s", path.filename().c_str(),
                 qPrintable(file.errorString()));
        return false;
    }
    return true;
}

QString schemeHandlerType(const QString& scheme)
{
    return QStringLiteral("x-scheme-handler/") + scheme;
}

// The program as one quoted argument of an Exec value: inside double quotes `"`, `` ` ``, `$`
// and `\` take a backslash, a literal `%` is doubled, and then the value as a whole escapes its
// backslashes once more.
QString execValue(const QString& program)
{
    // For example, /opt/a$b% is first quoted as "/opt/a\$b%%", and the last step turns that into
    // "/opt/a\\$b%%". A backslash in the path ends up as four.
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

// For keys that hold a plain string rather than a command line: backslashes are escaped, but
// quotes and percent signs stay as they are.
QString stringValue(QString text)
{
    return text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

} // namespace

std::filesystem::path userApplicationsDirectory()
{
    return foundation::userDataDirectory() / "applications";
}

// The generic location is shared by all programs, which is where the desktop looks for
// mimeapps.list.
std::filesystem::path userConfigDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString();
}

// Rewrites the main group's program keys and link types and keeps all other lines. Returns nullopt
// if the path cannot be written into an entry, or if the main group lacks Exec or TryExec.
std::optional<QString> desktopEntryForProgram(const QString& shipped,
                                              const std::filesystem::path& program,
                                              const QStringList& urlSchemes)
{
    const QString path = QString::fromStdString(program.string());
    if (path.toStdString() != program.string()) {
        return std::nullopt; // not UTF-8: the entry could not name it
    }
    // A line break in the path would end the key and let the rest be read as another line. Spaces
    // are allowed, since the Exec value is quoted.
    for (const QChar character : path) {
        if (character.unicode() < 0x20 || character.unicode() == 0x7f) {
            return std::nullopt;
        }
    }
    QStringList types;
    for (const QString& scheme : urlSchemes) {
        types.append(schemeHandlerType(scheme) + QLatin1Char(';'));
    }
    QStringList lines = shipped.split(QLatin1Char('\n'));
    bool inMainGroup = false;
    bool execReplaced = false;
    bool tryExecReplaced = false;
    qsizetype mainGroupEnd = -1; // the index after the main group's last key
    for (qsizetype index = 0; index < lines.size(); ++index) {
        QString& line = lines[index];
        if (line.startsWith(QLatin1Char('['))) {
            // Only the main group is edited; an Exec line in any other group keeps its value.
            inMainGroup = line == QStringLiteral("[Desktop Entry]");
        } else if (inMainGroup && line.startsWith(QStringLiteral("Exec="))) {
            // "%u": the desktop passes the link it opens in Quorvel, if any.
            line = QStringLiteral("Exec=") + execValue(path) + QStringLiteral(" %u");
            execReplaced = true;
        } else if (inMainGroup && line.startsWith(QStringLiteral("TryExec="))) {
            line = QStringLiteral("TryExec=") + stringValue(path);
            tryExecReplaced = true;
        } else if (inMainGroup && line.startsWith(QStringLiteral("MimeType="))) {
            lines.removeAt(index--);
            continue;
        }
        // Blank lines do not move the end, so the new key lands before the gap that precedes the
        // next group. With the last key at index 3, the end is 4.
        if (inMainGroup && !line.trimmed().isEmpty()) {
            mainGroupEnd = index + 1;
        }
    }
    // Passing this check also means mainGroupEnd was set, as the replaced lines lie in the main
    // group; the insertion below relies on that.
    if (!execReplaced || !tryExecReplaced) {
        return std::nullopt;
    }
    if (!types.isEmpty()) {
        lines.insert(mainGroupEnd, QStringLiteral("MimeType=") + types.join(QString()));
    }
    return lines.join(QLatin1Char('\n'));
}

bool installDesktopEntry(const std::filesystem::path& bundle,
                         const std::filesystem::path& applicationsDirectory,
                         const QStringList& urlSchemes)
{
    const auto shipped = readSmallFile(bundle / "Contents" / "Resources" / desktopEntryFileName);
    if (!shipped) {
        qWarning("The bundle's desktop entry could not be read; the launcher will not list "
                 "Quorvel.");
        return false;
    }
    const auto entry =
        desktopEntryForProgram(*shipped, bundle / "Contents" / "MacOS" / "Quorvel", urlSchemes);
    if (!entry) {
        qWarning("The app's path cannot be written into a desktop entry; the launcher will not "
                 "list Quorvel.");
        return false;
    }
    // The result is ignored on purpose of order: the entry is written even when the icon could not
    // be installed.
    installAppIcon(bundle, applicationsDirectory.parent_path());
    const std::filesystem::path target = applicationsDirectory / desktopEntryFileName;
    // A missing or unreadable target gives nullopt, which never equals the entry, so it is
    // written.
    if (readSmallFile(target) == entry) {
        return true;
    }
    std::error_code error;
    // Only a directory created here is restricted to its owner; an existing one keeps its
    // permissions. Errors are not checked at this point, but show up as a failed write.
    if (!std::filesystem::is_directory(applicationsDirectory, error)) {
        std::filesystem::create_directories(applicationsDirectory, error);
        std::filesystem::permissions(applicationsDirectory, std::filesystem::perms::owner_all,
                                     error);
    }
    return writeTextFile(target, *entry);
}

// The icon has the same relative path under the bundle's resources and under the data directory.
// An identical copy is left untouched.
bool installAppIcon(const std::filesystem::path& bundle, const std::filesystem::path& dataDirectory)
{
    const std::filesystem::path relative = appIconPath();
    const auto shipped = readSmallFile(bundle / "Contents" / "Resources" / relative);
    if (!shipped) {
        qWarning("The bundle's icon could not be read; the launcher will show Quorvel without it.");
        return false;
    }
    const std::filesystem::path target = dataDirectory / relative;
    if (readSmallFile(target) == shipped) {
        return true;
    }
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    return writeTextFile(target, *shipped);
}

// Only adds: a scheme that already has a default keeps it, whichever program it names.
bool registerUrlSchemeDefaults(const std::filesystem::path& configDirectory,
                               const QStringList& urlSchemes)
{
    const std::filesystem::path target = configDirectory / "mimeapps.list";
    std::error_code error;
    QString text;
    // A missing file counts as empty. One that exists but cannot be read, or is over the limit,
    // stops the function, as writing would discard the user's other defaults.
    if (std::filesystem::exists(target, error)) {
        const auto existing = readSmallFile(target, maximumMimeAppsBytes);
        if (!existing) {
            qWarning("mimeapps.list could not be read; Quorvel's links may not open in it.");
            return false;
        }
        text = *existing;
    }
    QStringList lines = text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast(); // the final newline, put back when written
    }
    const QString group = QStringLiteral("[Default Applications]");
    qsizetype groupStart = -1;
    qsizetype groupEnd = -1; // the index after the group's last key
    QStringList defaults;    // the types the group names, in any order
    bool inGroup = false;
    for (qsizetype index = 0; index < lines.size(); ++index) {
        const QString line = lines[index].trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inGroup = line == group;
            // The end starts right after the header, so an empty group still has a place for new
            // lines.
            if (inGroup && groupStart < 0) {
                groupStart = index;
                groupEnd = index + 1;
            }
            continue;
        }
        if (!inGroup || line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        // Blank lines and comments were skipped above, so new lines follow the last key directly.
        groupEnd = index + 1;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals > 0) {
            defaults.append(line.left(equals).trimmed());
        }
    }
    QStringList added;
    for (const QString& scheme : urlSchemes) {
        const QString type = schemeHandlerType(scheme);
        if (!defaults.contains(type)) {
            added.append(type + QLatin1Char('=') + QLatin1String(desktopEntryFileName));
        }
    }
    if (added.isEmpty()) {
        return true;
    }
    if (groupStart < 0) {
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty()) {
            lines.append(QString());
        }
        lines.append(group);
        lines.append(added);
    } else {
        // Adding the index keeps the order: with the end at 4, two lines go to 4 and 5.
        for (qsizetype index = 0; index < added.size(); ++index) {
            lines.insert(groupEnd + index, added[index]);
        }
    }
    if (!std::filesystem::is_directory(configDirectory, error)) {
        std::filesystem::create_directories(configDirectory, error);
        std::filesystem::permissions(configDirectory, std::filesystem::perms::owner_all, error);
    }
    return writeTextFile(target, lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

} // namespace quorvel::app::shell
