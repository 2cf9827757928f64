/*
 * Sorts a status word into a colour and builds the small tinted label that shows it. The
 * constructor looks the raw word up in the three tables, derives the fill and the text colour from
 * the widget's palette, and only then rewords the text, so the wording has no effect on the
 * colour. The colours are worked out once, during construction.
 */
#include "app/ui/StatusPill.h"

#include <array>

#include <QHBoxLayout>

namespace quorvel::app::ui {

namespace {

constexpr std::array<std::u16string_view, 8> greenWords{
    u"allowed", u"completed",        u"authorized", u"ready",
    u"read",    u"credential saved", u"approved",   u"ran"};
constexpr std::array<std::u16string_view, 9> redWords{u"denied",      u"declined", u"failed",
                                                      u"canceled",    u"expired",  u"withdrawn",
                                                      u"interrupted", u"refused",  u"tool_error"};
constexpr std::array<std::u16string_view, 10> orangeWords{u"pending",
                                                          u"awaiting_upload",
                                                          u"executing",
                                                          u"claimed",
                                                          u"unread",
                                                          u"credential required",
                                                          u"credential stored",
                                                          u"asked",
                                                          u"waiting",
                                                          u"running"};

template <std::size_t N>
bool contains(const std::array<std::u16string_view, N>& words, QStringView word)
{
    // A whole-word, case-sensitive match: "unread" does not match "read", and "Allowed" matches
    // nothing, so it ends up secondary.
    for (const auto candidate : words) {
        if (word == QStringView(candidate.data(), static_cast<qsizetype>(candidate.size()))) {
            return true;
        }
    }
    return false;
}

} // namespace

SemanticColor statusColor(QStringView word)
{
    if (contains(greenWords, word)) {
        return SemanticColor::green;
    }
    if (contains(redWords, word)) {
        return SemanticColor::red;
    }
    if (contains(orangeWords, word)) {
        return SemanticColor::orange;
    }
    return SemanticColor::secondary;
}

QString statusDisplayText(QStringView word)
{
    QString text = word.toString();
    text.replace(QLatin1Char('_'), QLatin1Char(' '));
    // "tool_error" turns into "Tool Error". Only white space starts a new word, so "opt-in" gives
    // "Opt-in"; runs of blanks keep their length.
    bool startOfWord = true;
    for (qsizetype index = 0; index < text.size(); ++index) {
        const QChar character = text.at(index);
        if (character.isSpace()) {
            startOfWord = true;
            continue;
        }
        text[index] = startOfWord ? character.toUpper() : character.toLower();
        startOfWord = false;
    }
    return text;
}

StatusPill::StatusPill(const QString& word, StatusWording wording, QWidget* parent)
    : Capsule(QColor(), parent), m_tone(statusColor(word)), m_label(new QLabel(this))
{
    const QColor hue = semanticColor(m_tone, palette());
    // withOpacity multiplies, so the secondary hue, already at 0.6, fills at 0.6 * 0.14 = 0.084.
    setFill(withOpacity(hue, 0.14));
    // The tint lowers the contrast a little; the words still read at 4.5:1 on it.
    const QColor window = palette().color(QPalette::Window);
    // The fill as it looks over the window, mixed into an opaque colour because the contrast
    // formula ignores alpha. The weights 0.86 and 0.14 must follow the opacity given to setFill.
    const QColor tint = QColor::fromRgbF(window.redF() * 0.86f + hue.redF() * 0.14f,
                                         window.greenF() * 0.86f + hue.greenF() * 0.14f,
                                         window.blueF() * 0.86f + hue.blueF() * 0.14f);
    // The secondary hue is the translucent text colour, which readableOn would measure as if it
    // were opaque, so it is used as it is.
    const QColor color = m_tone == SemanticColor::secondary ? hue : readableOn(hue, tint);
    // Plain text, so that a word that looks like markup is shown literally.
    m_label->setTextFormat(Qt::PlainText);
    m_label->setText(wording == StatusWording::asGiven ? word : statusDisplayText(word));
    QFont font = textStyleFont(TextStyle::caption, m_label->font());
    font.setWeight(QFont::Medium);
    m_label->setFont(font);
    QPalette labelPalette = m_label->palette();
    labelPalette.setColor(QPalette::WindowText, color);
    m_label->setPalette(labelPalette);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 3, 8, 3);
    layout->addWidget(m_label);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString StatusPill::text() const
{
    return m_label->text();
}

} // namespace quorvel::app::ui
