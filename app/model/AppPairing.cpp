/*
 * Decides whether a link text is a pairing link by reading the scheme from the raw text and
 * looking it up among the declared ones; a text that fails a check has no scheme and so never
 * matches.
 */
#include "app/model/AppPairing.h"

#include <QUrl>

namespace quorvel::app {

namespace {

bool isSchemeCharacter(QChar character, bool first)
{
    // Compared as ASCII ranges, because QChar's own letter test would also accept letters such as
    // "é".
    const char16_t code = character.unicode();
    const bool letter = (code >= u'a' && code <= u'z') || (code >= u'A' && code <= u'Z');
    if (first) {
        return letter;
    }
    return letter || (code >= u'0' && code <= u'9') || code == u'+' || code == u'-' || code == u'.';
}

} // namespace

std::optional<QString> urlSchemeOf(const QString& text)
{
    for (const QChar character : text) {
        if (character.isSpace() || character.category() == QChar::Other_Control) {
            return std::nullopt;
        }
    }
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    // Covers both a missing colon (-1) and an empty scheme (0), as in ":pair".
    if (colon <= 0) {
        return std::nullopt;
    }
    for (qsizetype index = 0; index < colon; ++index) {
        if (!isSchemeCharacter(text.at(index), index == 0)) {
            return std::nullopt;
        }
    }
    // QUrl::scheme() lower-cases, so the scheme is read from the text; strict parsing only
    // decides whether the rest is a URL at all.
    if (!QUrl(text, QUrl::StrictMode).isValid()) {
        return std::nullopt;
    }
    return text.left(colon);
}

bool isPairingUrl(const QString& text, const QStringList& declaredSchemes)
{
    const auto scheme = urlSchemeOf(text);
    return scheme && declaredSchemes.contains(*scheme, Qt::CaseSensitive);
}

} // namespace quorvel::app
