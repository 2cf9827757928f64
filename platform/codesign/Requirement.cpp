// The requirement language, exactly as far as Quorvel's programs use it:
//
//     requirement := all ("or" all)*
//     all         := primary ("and" primary)*
//     primary     := "(" requirement ")" | clause
//     clause      := "anchor" "apple" "generic"
//                  | "identifier" STRING
//                  | "certificate" "leaf" "[" "subject.OU" "]" "=" STRING
//                  | "info" "[" WORD "]" "=" STRING
//
// Words are letters, digits, ".", "-" and "_"; keywords are case-sensitive. A STRING is
// double-quoted; inside it a backslash may only escape '"' or '\', and control characters are
// refused. White space separates tokens anywhere. Anything else does not compile: a requirement
// that is accepted but means something other than what its author wrote would be worse than one
// that fails loudly.

#include "platform/codesign/CodeSigning.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace quorvel::codesign {
namespace {

// A parsed requirement is a tree of these. operands belongs to anyOf and allOf, value to the three
// clauses that compare a string, and key to infoValue alone. A fresh Node is an allOf without
// operands, which anything satisfies, so a node left over from a failed parse must not be
// evaluated.
struct Node
{
    enum class Kind
    {
        anyOf,
        allOf,
        anchorAppleGeneric,
        identifier,
        leafSubjectOU,
        infoValue
    };

    Kind kind = Kind::allOf;
    std::string key;
    std::string value;
    std::vector<Node> operands;

    // Recurses through the operands and stops at the first one that decides the answer. The depth
    // of the recursion is bounded by the nesting limit the parser enforces.
    bool evaluate(const SigningInformation& information) const
    {
        switch (kind) {
        case Kind::anyOf:
            for (const Node& operand : operands) {
                if (operand.evaluate(information)) {
                    return true;
                }
            }
            return false;
        case Kind::allOf:
            for (const Node& operand : operands) {
                if (!operand.evaluate(information)) {
                    return false;
                }
            }
            return true;
        case Kind::anchorAppleGeneric:
            return information.hasTrustedAnchor;
        case Kind::identifier:
            return information.identifier == value;
        case Kind::leafSubjectOU:
            // An ad-hoc signature has no team identifier and so matches no OU. The clause says
            // nothing about who issued the leaf: readSignatureFile fills in the team identifier
            // even when no anchor matches, so a requirement that cares must also ask for "anchor
            // apple generic".
            return information.teamIdentifier.has_value() && *information.teamIdentifier == value;
        case Kind::infoValue: {
            // A key the signature does not carry makes the clause false; it is not an error.
            const auto found = information.info.find(key);
            return found != information.info.end() && found->second == value;
        }
        }
        // Reached only when kind holds none of the enumerators; the answer is then a refusal.
        return false;
    }
};

// Real requirements are a few hundred bytes; the limits keep recursion and memory small for any
// text at all.
constexpr std::size_t maximumTextSize = 16 * 1024;
// Counts open parentheses around a clause: 32 levels compile, the 33rd is refused.
constexpr std::size_t maximumNesting = 32;

// text holds a word as written or a string with its quotes and escapes removed; for the other
// kinds it stays empty. offset is the byte where the token starts and is what error messages
// report.
struct Token
{
    enum class Kind
    {
        end,
        word,
        string,
        openParenthesis,
        closeParenthesis,
        openBracket,
        closeBracket,
        equals
    };
    Kind kind = Kind::end;
    std::string text;
    std::size_t offset = 0;
};

// Unlike std::isspace, this is defined for negative char values and does not depend on the locale.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isWordCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// A recursive-descent parser with one token of lookahead. m_token is the next token not yet
// consumed, and m_position is the byte just after it. The methods that return bool give false once
// fail has filled m_error, and callers must then return at once without touching the token. The
// parser only views the text, which has to outlive it.
class Parser final
{
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    foundation::Result<Node> parse()
    {
        if (m_text.size() > maximumTextSize) {
            return foundation::Error{"requirement_invalid", "The code requirement is too long."};
        }
        // Loads the first token; the parse methods below expect m_token to be filled already.
        if (!advance()) {
            return m_error;
        }
        if (m_token.kind == Token::Kind::end) {
            return foundation::Error{"requirement_invalid", "The code requirement is empty."};
        }
        Node expression;
        if (!parseAny(expression, 0)) {
            return m_error;
        }
        // parseAny stops at the first token that continues nothing. In the text identifier "a"
        // identifier "b" it returns after "a", and the second identifier, at byte 15, is reported
        // here instead of being ignored.
        if (m_token.kind != Token::Kind::end) {
            fail("expected \"and\", \"or\" or the end");
            return m_error;
        }
        return expression;
    }

private:
    // Returns false so that callers can write "return fail(...)". The position is the start of the
    // current token, so a string that never ends is reported at its opening quote.
    bool fail(std::string_view what)
    {
        m_error =
            foundation::Error{"requirement_invalid", "The code requirement is not valid at byte " +
                                                         std::to_string(m_token.offset) + ": " +
                                                         std::string(what) + "."};
        return false;
    }

    // The kind is compared as well, so a quoted "or" is a string and never acts as the keyword.
    bool isWord(std::string_view word) const
    {
        return m_token.kind == Token::Kind::word && m_token.text == word;
    }

    // Replaces m_token with the next token. At the end of the text it succeeds with an end token,
    // and does so again on each further call, so running out of text is reported by whichever
    // method expected something else.
    bool advance()
    {
        std::size_t position = m_position;
        while (position < m_text.size() && isSpace(m_text[position])) {
            ++position;
        }
        // Words and strings are appended to text character by character, so the previous token has
        // to be cleared first.
        m_token = Token{};
        m_token.offset = position;
        if (position == m_text.size()) {
            m_position = position;
            return true;
        }
        const char c = m_text[position];
        switch (c) {
        case '(':
            m_token.kind = Token::Kind::openParenthesis;
            break;
        case ')':
            m_token.kind = Token::Kind::closeParenthesis;
            break;
        case '[':
            m_token.kind = Token::Kind::openBracket;
            break;
        case ']':
            m_token.kind = Token::Kind::closeBracket;
            break;
        case '=':
            m_token.kind = Token::Kind::equals;
            break;
        case '"':
            return readString(position);
        default:
            if (!isWordCharacter(c)) {
                return fail("unexpected character");
            }
            m_token.kind = Token::Kind::word;
            while (position < m_text.size() && isWordCharacter(m_text[position])) {
                m_token.text.push_back(m_text[position]);
                ++position;
            }
            m_position = position;
            return true;
        }
        m_position = position + 1;
        return true;
    }

    // position is that of the opening quote. On success m_position moves past the closing quote.
    bool readString(std::size_t position)
    {
        m_token.kind = Token::Kind::string;
        ++position;
        while (position < m_text.size()) {
            const char c = m_text[position];
            if (c == '"') {
                m_position = position + 1;
                return true;
            }
            // Where char is signed, bytes from 0x80 up are negative and would count as control
            // characters without the cast, which would refuse UTF-8 text.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                return fail("control character in a string");
            }
            if (c == '\\') {
                // The end is tested first, so the byte after a final backslash is never read.
                if (position + 1 == m_text.size() ||
                    (m_text[position + 1] != '"' && m_text[position + 1] != '\\')) {
                    return fail("a backslash may only escape '\"' or '\\'");
                }
                // Steps over the backslash, so the escaped character is appended below without
                // being tested as a closing quote: a\"b becomes a"b.
                ++position;
            }
            m_token.text.push_back(m_text[position]);
            ++position;
        }
        return fail("unterminated string");
    }

    bool expect(Token::Kind kind, std::string_view what)
    {
        if (m_token.kind != kind) {
            return fail("expected " + std::string(what));
        }
        return advance();
    }

    bool expectWord(std::string_view word)
    {
        if (!isWord(word)) {
            return fail("expected \"" + std::string(word) + "\"");
        }
        return advance();
    }

    bool takeString(std::string& value)
    {
        if (m_token.kind != Token::Kind::string) {
            return fail("expected a quoted string");
        }
        // The text must be moved out before advance, which overwrites the token.
        value = std::move(m_token.text);
        return advance();
    }

    // Chains are kept flat, so only parentheses add depth.
    bool parseAny(Node& result, std::size_t depth)
    {
        // "or" binds more loosely than "and", because each operand here is a whole "and" chain: A
        // or B and C becomes anyOf(A, allOf(B, C)).
        result.kind = Node::Kind::anyOf;
        for (;;) {
            Node all;
            if (!parseAll(all, depth)) {
                return false;
            }
            result.operands.push_back(std::move(all));
            if (!isWord("or")) {
                break;
            }
            if (!advance()) {
                return false;
            }
        }
        if (result.operands.size() == 1) {
            // A single operand takes the place of its parent, so a lone clause needs no wrapper
            // nodes. It goes through a local because it lives inside result.operands, which the
            // assignment to result replaces.
            Node only = std::move(result.operands.front());
            result = std::move(only);
        }
        return true;
    }

    bool parseAll(Node& result, std::size_t depth)
    {
        result.kind = Node::Kind::allOf;
        for (;;) {
            Node primary;
            if (!parsePrimary(primary, depth)) {
                return false;
            }
            result.operands.push_back(std::move(primary));
            if (!isWord("and")) {
                break;
            }
            if (!advance()) {
                return false;
            }
        }
        // The same collapse as in parseAny, with the same need for the local.
        if (result.operands.size() == 1) {
            Node only = std::move(result.operands.front());
            result = std::move(only);
        }
        return true;
    }

    bool parsePrimary(Node& result, std::size_t depth)
    {
        if (m_token.kind == Token::Kind::openParenthesis) {
            if (depth + 1 > maximumNesting) {
                return fail("parentheses nested too deeply");
            }
            // The inner expression is written straight into result, so parentheses shape the tree
            // but leave no node of their own.
            return advance() && parseAny(result, depth + 1) &&
                   expect(Token::Kind::closeParenthesis, "\")\"");
        }
        // Nothing but the full phrase is accepted; "anchor" or "anchor apple" alone fails at the
        // word that should follow.
        if (isWord("anchor")) {
            result.kind = Node::Kind::anchorAppleGeneric;
            return advance() && expectWord("apple") && expectWord("generic");
        }
        if (isWord("identifier")) {
            result.kind = Node::Kind::identifier;
            return advance() && takeString(result.value);
        }
        if (isWord("certificate")) {
            result.kind = Node::Kind::leafSubjectOU;
            // "subject.OU" arrives as one word because "." is a word character.
            return advance() && expectWord("leaf") && expect(Token::Kind::openBracket, "\"[\"") &&
                   expectWord("subject.OU") && expect(Token::Kind::closeBracket, "\"]\"") &&
                   expect(Token::Kind::equals, "\"=\"") && takeString(result.value);
        }
        if (isWord("info")) {
            result.kind = Node::Kind::infoValue;
            if (!advance() || !expect(Token::Kind::openBracket, "\"[\"")) {
                return false;
            }
            // The key is a bare word; a quoted key is refused. Its text is moved out before
            // advance for the same reason as in takeString.
            if (m_token.kind != Token::Kind::word) {
                return fail("expected an info key");
            }
            result.key = std::move(m_token.text);
            return advance() && expect(Token::Kind::closeBracket, "\"]\"") &&
                   expect(Token::Kind::equals, "\"=\"") && takeString(result.value);
        }
        return fail("expected a clause or \"(\"");
    }

    std::string_view m_text;
    std::size_t m_position = 0;
    Token m_token;
    foundation::Error m_error;
};

} // namespace

// The tree is held through a pointer to const, so copies of a Requirement can share one tree
// without affecting each other.
struct Requirement::Expression
{
    Node root;
};

foundation::Result<Requirement> Requirement::compile(std::string_view text)
{
    // The parsed nodes own their strings, so text need not outlive this call.
    foundation::Result<Node> root = Parser(text).parse();
    if (!root) {
        return root.error();
    }
    return Requirement(std::string(text),
                       std::make_shared<const Expression>(Expression{std::move(*root)}));
}

Requirement::Requirement(std::string text, std::shared_ptr<const Expression> expression)
    : m_text(std::move(text)), m_expression(std::move(expression))
{}

Requirement::~Requirement() = default;
Requirement::Requirement(Requirement&&) noexcept = default;
Requirement& Requirement::operator=(Requirement&&) noexcept = default;
Requirement::Requirement(const Requirement&) = default;
Requirement& Requirement::operator=(const Requirement&) = default;

const std::string& Requirement::text() const
{
    return m_text;
}

bool Requirement::isSatisfiedBy(const SigningInformation& information) const
{
    // A moved-from requirement holds nothing and satisfies nothing.
    return m_expression != nullptr && m_expression->root.evaluate(information);
}

} // namespace quorvel::codesign
