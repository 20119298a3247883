/*
 * Reads XML that arrives in pieces and hands it out as QXmlStreamReader tokens, with a parser of
 * its own for UTF-8 and a QXmlStreamReader for other encodings. addData holds the first bytes in
 * _raw until decide picks one; later pieces are decoded into _buf, where readNative takes tokens
 * from _pos on. _pos moves only past input that is done with, so a token cut off by the end of a
 * piece gives a premature end error, which the next addData clears before the token is read again.
 * Open elements and namespace bindings are stacks, popped one read after the end tag.
 */
#include "listingxmlreader.h"

#include <QTextCodec>
#include <QTextDecoder>
#include <QXmlStreamNamespaceDeclaration>

#include <algorithm>
#include <cstring>

namespace Brelo {

namespace {

    // A tag (the text from "<" to ">") is at most this long: every arriving piece reads an
    // unfinished tag again from its start, so an endless one would cost quadratic time.
    const int s_maxTagLength = 1024 * 1024;
    // "&" and the name or number of a reference, up to ";".
    const int s_maxReferenceLength = 32;

    inline bool isSpace(ushort c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }

    // A character (or UTF-16 unit) a document may hold. Decoded UTF-8 has no unpaired surrogates.
    inline bool isXmlChar(uint c)
    {
        // Surrogate halves pass here, since text is checked unit by unit and a valid pair shows up
        // as two of them.
        if (c >= 0x20)
            return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
        return c == '\t' || c == '\n' || c == '\r';
    }

    // Bit 1: may start a name, bit 2: may be in a name; for ASCII.
    struct AsciiNameTable {
        unsigned char bits[128] = {};
        constexpr AsciiNameTable()
        {
            // 'a' gets 3, '5' gets 2 and '<' gets 0, so one masked lookup answers either question.
            for (int c = 0; c < 128; ++c) {
                const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
                const bool inside = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
                bits[c] = (start ? 1 : 0) | (inside ? 2 : 0);
            }
        }
    };
    constexpr AsciiNameTable s_asciiNames;

    inline bool isNameStart(ushort c)
    {
        if (c < 0x80)
            return s_asciiNames.bits[c] & 1;
        // Surrogates lie between 0x3001 and 0xFDCF, so a character above 0xFFFF passes as two name
        // units.
        return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF)
            || (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D)
            || (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xFDCF)
            || (c >= 0xFDF0 && c <= 0xFFFD);
    }

    inline bool isNameChar(ushort c)
    {
        if (c < 0x80)
            return s_asciiNames.bits[c] & 2;
        return isNameStart(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
    }

    // 1 when text starts with literal, 0 when text is a shorter start of it (more data decides),
    // -1 otherwise.
    int startsWithLiteral(const QChar *text, int length, const char *literal)
    {
        const int literalLength = int(std::strlen(literal));
        for (int i = 0; i < literalLength; ++i) {
            // All characters so far matched: "<!" gives 0 for "<!--", "<![CDATA[" and "<!DOCTYPE"
            // alike.
            if (i >= length)
                return 0;
            if (text[i].unicode() != ushort(uchar(literal[i])))
                return -1;
        }
        return 1;
    }

    void assign(QString &target, QStringView source)
    {
        // The slots are reused from element to element: no allocation once they are large enough.
        target.resize(int(source.size()));
        if (!source.isEmpty())
            std::memcpy(target.data(), source.data(), size_t(source.size()) * sizeof(QChar));
    }

}

ListingXmlReader::ListingXmlReader()
{
    clear();
}

ListingXmlReader::~ListingXmlReader() = default;

// Goes back to the state before the first byte. The extra declarations go too and have to be added
// again; the slots of _bindings stay allocated and only their count drops.
void ListingXmlReader::clear()
{
    _qt.reset();
    // The decoder carries state from piece to piece, so a character whose bytes are split over two
    // addData calls still comes out whole.
    _decoder.reset(QTextCodec::codecForMib(106)->makeDecoder());
    _extraDeclarations.clear();
    _raw.clear();
    _decided = false;
    _buf.clear();
    _pos = 0;
    _searchFrom = 0;
    _linesIn = 0;
    _place = Place::Prolog;
    _startDocumentDone = false;
    _pendingEnd = false;
    _popPending = false;
    _atEnd = false;
    _reportText = true;
    _token = QXmlStreamReader::NoToken;
    _text = _name = _nsUri = QStringView();
    _textStore.clear();
    _names.clear();
    _elements.clear();
    _bindingCount = 0;
    _attributes.clear();
    _error = QXmlStreamReader::NoError;
    _errorString.clear();
    // Lies at the bottom of the binding stack, below what an element binds, so popElement does not
    // remove it. The count has to be reset before this.
    bind(u"xml", u"http://www.w3.org/XML/1998/namespace");
}

// Remembers the declaration because decide may still switch to the Qt reader, which has to be
// given it too. In the native reader it goes on the binding stack, so add it while no element is
// open: popElement cuts the stack back to the count from before the element's tag.
void ListingXmlReader::addExtraNamespaceDeclaration(const QString &prefix, const QString &namespaceUri)
{
    _extraDeclarations.emplace_back(prefix, namespaceUri);
    if (_qt)
        _qt->addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(prefix, namespaceUri));
    else
        bind(prefix, namespaceUri);
}

// Takes the next piece of the document. A view that text() gave earlier ends here, because the
// part of _buf already read is dropped and the rest moves to the front.
void ListingXmlReader::addData(const QByteArray &data)
{
    if (_qt) {
        _qt->addData(data);
        return;
    }
    // Counts newlines in the bytes, before decoding, so that lineNumber also works while data
    // waits in _raw. In UTF-8 this byte is never part of a longer character.
    for (const char *at = data.constData(), *end = at + data.size();
         (at = static_cast<const char *>(std::memchr(at, '\n', size_t(end - at)))) != nullptr; ++at) {
        ++_linesIn;
    }
    if (!_decided) {
        _raw += data;
        decide(false);
    } else {
        // _searchFrom is relative to _pos, so it needs no change when the front of the buffer
        // goes.
        if (_pos > 0) {
            _buf.remove(0, _pos);
            _pos = 0;
        }
        _buf += _decoder->toUnicode(data.constData(), data.size());
    }
    // This is the one error that more data can cure; the others stay until clear().
    if (_error == QXmlStreamReader::PrematureEndOfDocumentError) {
        _error = QXmlStreamReader::NoError;
        _errorString.clear();
    }
    _atEnd = false;
    checkEncoding();
}

// Settles the encoding of a document too short for decide(false), such as the four bytes "<a/>".
void ListingXmlReader::endOfData()
{
    if (!_qt && !_decided)
        decide(true);
    checkEncoding();
}

// Turns bytes the decoder could not read into an error as soon as their piece has arrived, even
// while good tokens in front of them are unread. An earlier error other than a premature end is
// kept.
void ListingXmlReader::checkEncoding()
{
    // The decoder's failure count only grows: once set, it stays for the whole document.
    if (_qt || !_decided || !_decoder->hasFailure())
        return;
    if (_error == QXmlStreamReader::NoError || _error == QXmlStreamReader::PrematureEndOfDocumentError)
        fail(tr("Encountered incorrectly encoded content."));
}

void ListingXmlReader::decide(bool final)
{
    // Enough to see a byte order mark and the start of an XML declaration.
    if (!final && _raw.size() < 6)
        return;
    // -1 past the end equals no byte value, so the comparisons below need no length checks.
    const auto byte = [this](int i) { return i < _raw.size() ? int(uchar(_raw.at(i))) : -1; };
    // A UTF-16 mark in either byte order, or a zero among the first two bytes, as "<" has in
    // UTF-16 and UTF-32 without a mark.
    bool otherEncoding
        = (byte(0) == 0xFE && byte(1) == 0xFF) || (byte(0) == 0xFF && byte(1) == 0xFE) || byte(0) == 0 || byte(1) == 0;
    const int start = (byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) ? 3 : 0;
    if (!otherEncoding && _raw.mid(start, 5) == "<?xml") {
        const int end = _raw.indexOf("?>", start);
        // Waits for the rest of the declaration, but only while fewer than 1024 bytes are here;
        // after that everything received so far is searched as the declaration.
        if (end < 0 && !final && _raw.size() < 1024)
            return;
        const QByteArray declaration = _raw.mid(start, end < 0 ? -1 : end - start);
        int at = declaration.indexOf("encoding");
        if (at >= 0) {
            at += 8;
            while (at < declaration.size() && isSpace(ushort(declaration.at(at))))
                ++at;
            if (at < declaration.size() && declaration.at(at) == '=') {
                ++at;
                while (at < declaration.size() && isSpace(ushort(declaration.at(at))))
                    ++at;
                const char quote = at < declaration.size() ? declaration.at(at) : '\0';
                const int close = (quote == '"' || quote == '\'') ? declaration.indexOf(quote, at + 1) : -1;
                const QByteArray name = close > at ? declaration.mid(at + 1, close - at - 1) : QByteArray();
                // A value without a closing quote leaves name empty, which matches neither
                // spelling and so goes to the Qt reader.
                otherEncoding
                    = name.compare("utf-8", Qt::CaseInsensitive) != 0 && name.compare("utf8", Qt::CaseInsensitive) != 0;
            }
        }
    }
    _decided = true;
    if (otherEncoding) {
        // Nothing has been read natively yet, so the Qt reader can start from the first byte, with
        // the declarations collected so far.
        _qt.reset(new QXmlStreamReader);
        for (const auto &declaration : _extraDeclarations)
            _qt->addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(declaration.first, declaration.second));
        _qt->addData(_raw);
    } else {
        _buf += _decoder->toUnicode(_raw.constData(), _raw.size());
    }
    _raw.clear();
}

// Gives the next token from whichever reader decide picked. A premature end does not block
// reading: the call tries again from _pos. Any other error of the native reader is final and gives
// Invalid each time.
ListingXmlReader::TokenType ListingXmlReader::readNext()
{
    if (_qt)
        return _token = _qt->readNext();
    if (_error != QXmlStreamReader::NoError && _error != QXmlStreamReader::PrematureEndOfDocumentError)
        return _token = QXmlStreamReader::Invalid;
    if (!_decided)
        return premature();
    return _token = readNative();
}

// The error test is needed besides _atEnd, because addData resets that flag even after a final
// error.
bool ListingXmlReader::atEnd() const
{
    if (_qt)
        return _qt->atEnd();
    return _atEnd || (_error != QXmlStreamReader::NoError && _error != QXmlStreamReader::PrematureEndOfDocumentError);
}

QStringView ListingXmlReader::text() const
{
    return _qt ? QStringView(_qt->text()) : _text;
}

QStringView ListingXmlReader::name() const
{
    return _qt ? QStringView(_qt->name()) : _name;
}

QStringView ListingXmlReader::namespaceUri() const
{
    return _qt ? QStringView(_qt->namespaceUri()) : _nsUri;
}

// Stops the reader with the caller's own message; the native reader then gives Invalid at each
// readNext until clear().
void ListingXmlReader::raiseError(const QString &message)
{
    if (_qt) {
        _qt->raiseError(message);
        return;
    }
    _error = QXmlStreamReader::CustomError;
    _errorString = message;
    _atEnd = true;
}

bool ListingXmlReader::hasError() const
{
    return _qt ? _qt->hasError() : _error != QXmlStreamReader::NoError;
}

ListingXmlReader::Error ListingXmlReader::error() const
{
    return _qt ? _qt->error() : _error;
}

QString ListingXmlReader::errorString() const
{
    return _qt ? _qt->errorString() : _errorString;
}

// The line of the read position, counted from 1: with three newlines handed in and one of them
// unread, it is 1 + 3 - 1 = 3. The unread rest is scanned at each call, so the cost grows with it.
qint64 ListingXmlReader::lineNumber() const
{
    if (_qt)
        return _qt->lineNumber();
    // Every newline handed in, less those not read yet.
    return 1 + _linesIn - std::count(_buf.constData() + _pos, _buf.constData() + _buf.size(), QLatin1Char('\n'))
        - _raw.count('\n');
}

// Reports that the data ran out. _pos is left alone, so the same token is read again from its
// start once addData has brought more.
ListingXmlReader::TokenType ListingXmlReader::premature()
{
    _error = QXmlStreamReader::PrematureEndOfDocumentError;
    _errorString = tr("Premature end of document.");
    _atEnd = true;
    return _token = QXmlStreamReader::Invalid;
}

// For tokens that are read again from the start. Unfinished comments, sections and instruction
// bodies use premature() directly, since findEnd goes on where it stopped.
ListingXmlReader::TokenType ListingXmlReader::prematureTag()
{
    if (_buf.size() - _pos > s_maxTagLength)
        return fail(tr("A tag is longer than %1 bytes.").arg(s_maxTagLength));
    return premature();
}

// Final, unlike premature(). It returns Invalid so that a token reader can pass it straight on;
// appendResolved returns a bool, so its callers take the result from _token.
ListingXmlReader::TokenType ListingXmlReader::fail(const QString &message)
{
    _error = QXmlStreamReader::NotWellFormedError;
    _errorString = message;
    _atEnd = true;
    return _token = QXmlStreamReader::Invalid;
}

ListingXmlReader::TokenType ListingXmlReader::readNative()
{
    // The name given with the end tag is a view into _names, so the element goes only now that the
    // next token is asked for.
    if (_popPending) {
        popElement();
        _popPending = false;
    }
    // The second half of an empty tag: readStartTag reported the start and left the element on the
    // stack.
    if (_pendingEnd) {
        _pendingEnd = false;
        _popPending = true;
        if (_elements.size() == 1)
            _place = Place::Epilog;
        return QXmlStreamReader::EndElement; // name and namespace are still those of its start
    }

    const QChar *d = _buf.constData();
    const int n = _buf.size();
    // StartDocument is given once per document, with or without an XML declaration.
    if (!_startDocumentDone) {
        if (_pos >= n)
            return premature();
        const int declaration = startsWithLiteral(d + _pos, n - _pos, "<?xml");
        // "<?xml" alone is not enough: the character after it tells a declaration from an
        // instruction such as "<?xml-stylesheet".
        if (declaration == 0 || (declaration == 1 && _pos + 5 >= n))
            return prematureTag();
        if (declaration == 1 && isSpace(d[_pos + 5].unicode())) {
            const int end = _buf.indexOf(QLatin1String("?>"), _pos + 5);
            if (end < 0)
                return prematureTag();
            const QString problem = declarationProblem(QStringView(d + _pos + 5, end - _pos - 5));
            if (!problem.isEmpty())
                return fail(problem);
            _pos = end + 2;
        }
        // Set only now, so that a declaration cut off by the end of a piece is looked at again.
        _startDocumentDone = true;
        return QXmlStreamReader::StartDocument;
    }

    for (;;) {
        // After the root's end tag, running out of data is the end of the document. If white space
        // or a comment arrives later, it is read and EndDocument comes again.
        if (_pos >= n) {
            if (_place == Place::Epilog) {
                _atEnd = true;
                return QXmlStreamReader::EndDocument;
            }
            return premature();
        }
        const ushort c = d[_pos].unicode();
        if (c == '<') {
            if (_pos + 1 >= n)
                return premature();
            const ushort next = d[_pos + 1].unicode();
            if (next == '/')
                return readEndTag();
            if (next == '!' || next == '?') {
                // NoToken stands for markup that has no token of its own. Unwanted text is still
                // read in full, so errors in it are found.
                const TokenType type = readMarkup();
                if (type == QXmlStreamReader::NoToken || (type == QXmlStreamReader::Characters && !_reportText))
                    continue; // a comment or a processing instruction, passed over, or unwanted text
                return type;
            }
            return readStartTag();
        }
        if (_place == Place::Content) {
            const TokenType type = readText();
            if (type == QXmlStreamReader::Characters && !_reportText)
                continue;
            return type;
        }
        // Outside the root element only white space may stand between markup.
        if (!isSpace(c))
            return fail(_place == Place::Prolog ? tr("Start tag expected.") : tr("Extra content at end of document."));
        ++_pos;
    }
}

// Checks the text between "<?xml" and "?>" and returns an empty string when it is in order. The
// encoding name is checked for its form only, as decide has already chosen the reader.
QString ListingXmlReader::declarationProblem(QStringView text) const
{
    // version="1.0", then optionally encoding and standalone, in this order.
    int at = 0;
    int seen = 0;
    const char *const names[] = { "version", "encoding", "standalone" };
    for (;;) {
        // Compared with at below, to demand white space before each attribute, the first one
        // included.
        const int spaceFrom = at;
        while (at < text.size() && isSpace(text[at].unicode()))
            ++at;
        if (at >= text.size())
            return seen == 0 ? tr("Expected 'version' in the XML declaration.") : QString();
        if (at == spaceFrom)
            return tr("Expected white space in the XML declaration.");
        int nameEnd = at;
        while (nameEnd < text.size() && isNameChar(text[nameEnd].unicode()))
            ++nameEnd;
        const QStringView name = text.mid(at, nameEnd - at);
        int which = -1;
        // Looks only at the names after the last one seen, so a repeated or misplaced name is not
        // found. When standalone follows version, which is 2 and seen becomes 3, and no further
        // attribute is accepted.
        for (int i = seen; i < 3; ++i) {
            if (name == QLatin1String(names[i]))
                which = i;
        }
        if (seen == 0 && which != 0)
            return tr("Expected 'version' in the XML declaration.");
        if (which < 0)
            return tr("Invalid attribute in XML declaration.");
        seen = which + 1;
        at = nameEnd;
        while (at < text.size() && isSpace(text[at].unicode()))
            ++at;
        if (at >= text.size() || text[at] != QLatin1Char('='))
            return tr("Expected '=' in the XML declaration.");
        ++at;
        while (at < text.size() && isSpace(text[at].unicode()))
            ++at;
        const QChar quote = at < text.size() ? text[at] : QChar();
        const int close
            = (quote == QLatin1Char('"') || quote == QLatin1Char('\'')) ? int(text.mid(at + 1).indexOf(quote)) : -1;
        if (close < 0)
            return tr("Expected a quoted value in the XML declaration.");
        const QStringView value = text.mid(at + 1, close);
        // close counts from behind the opening quote: for "1.0" it is 3, and 3 + 2 steps over the
        // value and both quotes.
        at += close + 2;
        if (which == 0 && value != QLatin1String("1.0"))
            return tr("Unsupported XML version.");
        if (which == 1) {
            const auto encodingChar = [](QChar c, bool first) {
                const ushort u = c.unicode();
                const bool letter = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
                return letter || (!first && ((u >= '0' && u <= '9') || u == '.' || u == '_' || u == '-'));
            };
            bool valid = !value.isEmpty();
            for (int i = 0; valid && i < value.size(); ++i)
                valid = encodingChar(value[i], i == 0);
            if (!valid)
                return tr("%1 is an invalid encoding name.").arg(value.toString());
        }
        if (which == 2 && value != QLatin1String("yes") && value != QLatin1String("no"))
            return tr("Standalone accepts only yes or no.");
    }
}

// Returns the index behind the name that starts at at, or at itself if none does. A result equal
// to the buffer's size means the name may go on in the next piece, so callers test for that before
// they judge the name.
int ListingXmlReader::scanName(int at) const
{
    const QChar *d = _buf.constData();
    const int n = _buf.size();
    if (at >= n || !isNameStart(d[at].unicode()))
        return at;
    ++at;
    while (at < n && isNameChar(d[at].unicode()))
        ++at;
    return at;
}

// Accepts at most one colon, neither first nor last, and stores its index, or -1 for none. "a:b"
// gives 1; ":a", "a:" and "a:b:c" are refused. An empty name passes, so callers test for that
// themselves.
bool ListingXmlReader::validQualifiedName(QStringView name, int *colon, bool element) const
{
    // An attribute's local name may start with any name character, as QXmlStreamReader lets it.
    *colon = -1;
    for (int i = 0; i < name.size(); ++i) {
        if (name[i] != QLatin1Char(':'))
            continue;
        if (*colon >= 0 || i == 0 || i + 1 >= name.size() || (element && !isNameStart(name[i + 1].unicode())))
            return false;
        *colon = i;
    }
    return true;
}

// Searches from the newest binding down, so an inner declaration hides an outer one of the same
// prefix. The default namespace is the binding with the empty prefix.
int ListingXmlReader::findBinding(QStringView prefix) const
{
    for (int i = _bindingCount - 1; i >= 0; --i) {
        if (_bindings[size_t(i)].prefix == prefix)
            return i;
    }
    return -1;
}

// Pushes a binding, into a slot left by a closed element if there is one. Both strings are copied,
// because a tag's views point into _buf or _attrStore, which change.
void ListingXmlReader::bind(QStringView prefix, QStringView uri)
{
    if (_bindingCount == int(_bindings.size()))
        _bindings.emplace_back();
    Binding &binding = _bindings[size_t(_bindingCount++)];
    assign(binding.prefix, prefix);
    assign(binding.uri, uri);
}

// Takes off the innermost element with its name and the bindings its tag made. pop_back comes
// last, because element refers to the entry it removes.
void ListingXmlReader::popElement()
{
    const Element &element = _elements.back();
    _bindingCount = element.bindingsBefore;
    _names.truncate(element.nameAt);
    _elements.pop_back();
}

// Reads a whole start tag. Until its end is seen only _attributes is changed, so running out of
// data on the way leaves nothing to undo. After that come the declarations, then the prefix
// checks, and last the new element.
ListingXmlReader::TokenType ListingXmlReader::readStartTag()
{
    const QChar *d = _buf.constData();
    const int n = _buf.size();
    int at = _pos + 1;
    const int nameEnd = scanName(at);
    // A name that touches the end of the data may not be whole yet.
    if (nameEnd >= n)
        return prematureTag();
    const QStringView qualifiedName(d + at, nameEnd - at);
    int colon = -1;
    if (qualifiedName.isEmpty() || !validQualifiedName(qualifiedName, &colon, true))
        return fail(tr("Invalid XML name."));
    if (_place == Place::Epilog)
        return fail(tr("Extra content at end of document."));

    _attributes.clear();
    at = nameEnd;
    bool empty = false;
    for (;;) {
        const int spaceFrom = at;
        while (at < n && isSpace(d[at].unicode()))
            ++at;
        if (at >= n)
            return prematureTag();
        const ushort c = d[at].unicode();
        if (c == '>') {
            ++at;
            break;
        }
        if (c == '/') {
            if (at + 1 >= n)
                return prematureTag();
            if (d[at + 1] != QLatin1Char('>'))
                return fail(tr("Expected '>'."));
            at += 2;
            empty = true;
            break;
        }
        // Nothing separates this attribute from what came before it, as in a="1"b="2".
        if (at == spaceFrom)
            return fail(tr("Expected white space before an attribute."));
        const int attributeEnd = scanName(at);
        if (attributeEnd >= n)
            return prematureTag();
        const QStringView attributeName(d + at, attributeEnd - at);
        int attributeColon = -1;
        if (attributeName.isEmpty() || !validQualifiedName(attributeName, &attributeColon, false))
            return fail(tr("Invalid XML name."));
        at = attributeEnd;
        while (at < n && isSpace(d[at].unicode()))
            ++at;
        if (at >= n)
            return prematureTag();
        if (d[at] != QLatin1Char('='))
            return fail(tr("Expected '=' after an attribute name."));
        ++at;
        while (at < n && isSpace(d[at].unicode()))
            ++at;
        if (at >= n)
            return prematureTag();
        const QChar quote = d[at];
        if (quote != QLatin1Char('"') && quote != QLatin1Char('\''))
            return fail(tr("Expected a quoted attribute value."));
        const int valueFrom = ++at;
        bool hasReference = false;
        // "<" and bad characters fail here; references are only noted, and are resolved once the
        // tag is complete.
        while (at < n && d[at] != quote) {
            const ushort v = d[at].unicode();
            if (v == '<')
                return fail(tr("'<' is not allowed in an attribute value."));
            if (v == '&')
                hasReference = true;
            else if (!isXmlChar(v))
                return fail(tr("Invalid XML character."));
            ++at;
        }
        if (at >= n)
            return prematureTag();
        // A namespace declared twice is no error to QXmlStreamReader: the last one counts.
        const bool declaration
            = attributeName == QLatin1String("xmlns") || attributeName.startsWith(QLatin1String("xmlns:"));
        // Compares names as written. The same name under two prefixes is checked further down,
        // when the bindings are known.
        for (const Attribute &attribute : _attributes) {
            if (!declaration && attribute.name == attributeName)
                return fail(tr("Attribute '%1' redefined.").arg(attributeName.toString()));
        }
        // The name and value are views into _buf, good for as long as no data is added.
        _attributes.push_back({ attributeName, QStringView(d + valueFrom, at - valueFrom), hasReference, declaration });
        ++at;
    }

    // The whole tag is here: its declarations first, then the names they qualify.
    const int bindingsBefore = _bindingCount;
    for (const Attribute &attribute : _attributes) {
        const bool declaration = attribute.declaration;
        QStringView value = attribute.value;
        // Other values are used as they stand. For an attribute that declares nothing, resolving
        // only finds bad references; its result is not used.
        if (attribute.hasReference
            || (declaration && std::any_of(value.begin(), value.end(), [](QChar c) { return isSpace(c.unicode()); }))) {
            _attrStore.clear();
            // appendResolved has called fail(), so _token is Invalid.
            if (!appendResolved(&_attrStore, value, true))
                return _token;
            value = _attrStore;
        }
        if (!declaration)
            continue;
        // "xmlns" has 5 characters and sets the default namespace; for "xmlns:d", mid(6) gives
        // "d".
        const QStringView prefix = attribute.name.size() == 5 ? QStringView() : attribute.name.mid(6);
        // "xml" keeps its namespace and nothing else takes it or that of "xmlns".
        const bool xmlPrefix = prefix == QLatin1String("xml");
        const bool xmlNamespace = value == QLatin1String("http://www.w3.org/XML/1998/namespace");
        // An empty xmlns value is let through to undeclare the default namespace, while a prefix
        // needs a URI. xmlPrefix != xmlNamespace refuses both "xml" with another URI and another
        // prefix with the URI of "xml".
        if ((!prefix.isEmpty() && value.isEmpty()) || prefix == QLatin1String("xmlns") || xmlPrefix != xmlNamespace
            || value == QLatin1String("http://www.w3.org/2000/xmlns/"))
            return fail(tr("Illegal namespace declaration."));
        bind(prefix, value);
    }
    // A second pass over the tag, since a prefix may be used ahead of its declaration, as in
    // d:x="1" xmlns:d="u".
    for (const Attribute &attribute : _attributes) {
        const int attributeColon = int(attribute.name.indexOf(QLatin1Char(':')));
        // An attribute without a prefix is in no namespace, and its name was compared with the
        // others above.
        if (attributeColon < 0)
            continue;
        if (attribute.declaration)
            continue;
        const QStringView prefix = attribute.name.left(attributeColon);
        const int attributeBinding = findBinding(prefix);
        if (attributeBinding < 0)
            return fail(tr("Namespace prefix '%1' not declared").arg(prefix.toString()));
        // Two prefixes of one namespace make the same attribute.
        for (const Attribute &other : _attributes) {
            // Stops at the attribute itself, so each pair is compared once.
            if (&other == &attribute)
                break;
            const int otherColon = int(other.name.indexOf(QLatin1Char(':')));
            // With d and e bound to one URI, d:x and e:x share the ":x" and are one attribute
            // given twice.
            if (otherColon < 0 || other.declaration || other.name.mid(otherColon) != attribute.name.mid(attributeColon))
                continue;
            const int otherBinding = findBinding(other.name.left(otherColon));
            if (otherBinding >= 0 && _bindings[size_t(otherBinding)].uri == _bindings[size_t(attributeBinding)].uri)
                return fail(tr("Attribute '%1' redefined.").arg(attribute.name.toString()));
        }
    }
    int binding = -1;
    if (colon >= 0) {
        binding = findBinding(qualifiedName.left(colon));
        if (binding < 0)
            return fail(tr("Namespace prefix '%1' not declared").arg(qualifiedName.left(colon).toString()));
    } else {
        binding = findBinding(QStringView());
        if (binding >= 0 && _bindings[size_t(binding)].uri.isEmpty())
            binding = -1; // the default namespace undeclared again
    }

    // Holds offsets and an index rather than views, because _names may move when it grows. localAt
    // is 0 for a name without a colon, as colon is then -1; for "d:href" it is 2.
    Element element;
    element.nameAt = _names.size();
    element.nameLength = int(qualifiedName.size());
    element.localAt = colon + 1;
    element.binding = binding;
    element.bindingsBefore = bindingsBefore;
    _names.append(qualifiedName.data(), int(qualifiedName.size()));
    _elements.push_back(element);

    _pos = at;
    // Back to zero with each finished token, so the next search begins at its own token.
    _searchFrom = 0;
    if (_place == Place::Prolog)
        _place = Place::Content;
    _pendingEnd = empty;
    // Taken after the append above, which may have moved _names.
    _name = QStringView(_names.constData() + element.nameAt + element.localAt, element.nameLength - element.localAt);
    _nsUri = binding >= 0 ? QStringView(_bindings[size_t(binding)].uri) : QStringView();
    return QXmlStreamReader::StartElement;
}

// Reads an end tag and compares its name, prefix included, with the innermost open element. That
// element stays on the stack until the next call, so the name set here keeps its bytes.
ListingXmlReader::TokenType ListingXmlReader::readEndTag()
{
    const QChar *d = _buf.constData();
    const int n = _buf.size();
    const int from = _pos + 2;
    const int nameEnd = scanName(from);
    if (nameEnd >= n)
        return prematureTag();
    int at = nameEnd;
    while (at < n && isSpace(d[at].unicode()))
        ++at;
    if (at >= n)
        return prematureTag();
    if (nameEnd == from)
        return fail(tr("Invalid XML name."));
    if (d[at] != QLatin1Char('>'))
        return fail(tr("Expected '>'."));
    if (_elements.empty())
        return fail(_place == Place::Prolog ? tr("Start tag expected.") : tr("Extra content at end of document."));
    const Element &element = _elements.back();
    if (QStringView(d + from, nameEnd - from) != QStringView(_names.constData() + element.nameAt, element.nameLength))
        return fail(tr("Opening and ending tag mismatch."));

    _pos = at + 1;
    _searchFrom = 0;
    _popPending = true;
    // A size of 1 is the root itself, which is still on the stack.
    if (_elements.size() == 1)
        _place = Place::Epilog;
    _name = QStringView(_names.constData() + element.nameAt + element.localAt, element.nameLength - element.localAt);
    _nsUri = element.binding >= 0 ? QStringView(_bindings[size_t(element.binding)].uri) : QStringView();
    return QXmlStreamReader::EndElement;
}

// Gives the text up to the next "<" or as far as the data goes, so one run of text may come as
// several Characters tokens. An end that more data could change is held back: an open reference, a
// last "\r" or a closing "]]".
ListingXmlReader::TokenType ListingXmlReader::readText()
{
    const QChar *d = _buf.constData();
    const int n = _buf.size();
    int at = _pos;
    bool resolve = false;
    while (at < n) {
        const ushort c = d[at].unicode();
        if (c == '<')
            break;
        if (c == '&') {
            int semicolon = -1;
            // A reference is stepped over whole; what stands between "&" and ";" is judged by
            // appendResolved.
            for (int i = at + 1; i < n && i <= at + s_maxReferenceLength; ++i) {
                if (d[i] == QLatin1Char(';')) {
                    semicolon = i;
                    break;
                }
            }
            if (semicolon < 0) {
                // Fewer than 32 characters have come after the "&", so the ";" may still arrive.
                if (n - at <= s_maxReferenceLength)
                    break; // its end is still to come
                return fail(tr("Invalid entity reference."));
            }
            resolve = true;
            at = semicolon + 1;
            continue;
        }
        if (c == '\r') {
            if (at + 1 >= n)
                break; // a "\n" may follow in the next piece
            // A "\r" has to become "\n", so a plain view into _buf will not do.
            resolve = true;
        } else if (c == '>' && at >= _pos + 2 && d[at - 1] == QLatin1Char(']') && d[at - 2] == QLatin1Char(']')) {
            return fail(tr("Sequence ']]>' not allowed in content."));
        } else if (!isXmlChar(c)) {
            return fail(tr("Invalid XML character."));
        }
        ++at;
    }
    // For "ab]]", at goes from 4 to 2 and only "ab" is given out. The check for "]]>" looks back
    // no further than _pos, so the brackets have to stay with what follows them.
    if (at == n) {
        // "]]" at the end may become "]]>" with the next piece.
        for (int i = 0; i < 2 && at > _pos && d[at - 1] == QLatin1Char(']'); ++i)
            --at;
    }
    // Nothing can be given out yet, for example when only "]]" is left.
    if (at == _pos)
        return premature();
    const QStringView raw(d + _pos, at - _pos);
    if (resolve) {
        _textStore.clear();
        if (!appendResolved(&_textStore, raw, false))
            return _token;
        _text = _textStore;
    } else {
        _text = raw;
    }
    _pos = at;
    return QXmlStreamReader::Characters;
}

// Handles what starts with "<?" or "<!". It returns NoToken for a comment or an instruction and
// Characters for a CDATA section; a document type declaration is refused.
ListingXmlReader::TokenType ListingXmlReader::readMarkup()
{
    const QChar *d = _buf.constData();
    const int n = _buf.size();
    const auto checkChars = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            if (!isXmlChar(d[i].unicode()))
                return false;
        }
        return true;
    };
    // Looks for the end of a comment, a section or an instruction from where the last look
    // stopped, so a long one costs linear time however it arrives.
    const auto findEnd = [&](const char *terminator, int from) {
        const QLatin1String end(terminator);
        // The lower limit from keeps the opening out of the search, or the dashes of "<!--" would
        // count as an end.
        const int found = _buf.indexOf(end, std::max(from, _pos + _searchFrom));
        // The last characters may be the first part of the terminator: for "]]>" and 50 unread
        // characters, the next search starts at 48, counted from _pos.
        if (found < 0)
            _searchFrom = std::max(0, n - _pos - (end.size() - 1));
        return found;
    };

    if (d[_pos + 1] == QLatin1Char('?')) {
        const int from = _pos + 2;
        const int nameEnd = scanName(from);
        if (nameEnd >= n)
            return prematureTag();
        if (nameEnd == from || QStringView(d + from, nameEnd - from).contains(QLatin1Char(':')))
            return fail(tr("Invalid processing instruction name."));
        // Refuses "xml" in upper or lower case; a declaration at the start of the document was
        // taken by readNative and does not get here.
        if (QStringView(d + from, nameEnd - from).compare(QLatin1String("xml"), Qt::CaseInsensitive) == 0)
            return fail(tr("XML declaration not at start of document."));
        // A "?" right behind the name must close the instruction at once; anything else has to be
        // set off by white space.
        if (d[nameEnd] == QLatin1Char('?')) {
            if (nameEnd + 1 >= n)
                return premature();
            if (d[nameEnd + 1] != QLatin1Char('>'))
                return fail(tr("Expected '>'."));
        } else if (!isSpace(d[nameEnd].unicode())) {
            return fail(tr("Invalid processing instruction name."));
        }
        const int end = findEnd("?>", nameEnd);
        if (end < 0)
            return premature();
        // Checked only when the end is known, so waiting for more data does not repeat the work.
        if (!checkChars(nameEnd, end))
            return fail(tr("Invalid XML character."));
        _pos = end + 2;
        _searchFrom = 0;
        return QXmlStreamReader::NoToken;
    }

    const int comment = startsWithLiteral(d + _pos, n - _pos, "<!--");
    if (comment == 1) {
        // A comment may hold "--" only as the start of its end, so that is what is searched for,
        // and the character behind it decides.
        const int end = findEnd("--", _pos + 4);
        if (end < 0)
            return premature();
        if (end + 2 >= n)
            return premature();
        if (d[end + 2] != QLatin1Char('>'))
            return fail(tr("'--' is not allowed in a comment."));
        if (!checkChars(_pos + 4, end))
            return fail(tr("Invalid XML character."));
        _pos = end + 3;
        _searchFrom = 0;
        return QXmlStreamReader::NoToken;
    }
    const int section = startsWithLiteral(d + _pos, n - _pos, "<![CDATA[");
    if (section == 1) {
        if (_place != Place::Content)
            return fail(tr("Start tag expected."));
        const int from = _pos + 9;
        // A section has to be here in full and comes as one token, which may be empty.
        const int end = findEnd("]]>", from);
        if (end < 0)
            return premature();
        if (!checkChars(from, end))
            return fail(tr("Invalid XML character."));
        const QStringView raw(d + from, end - from);
        // A section has no references, so only its line ends change: "\r\n" and a lone "\r" both
        // become "\n".
        if (raw.contains(QLatin1Char('\r'))) {
            _textStore.clear();
            for (int i = 0; i < raw.size(); ++i) {
                if (raw[i] != QLatin1Char('\r'))
                    _textStore += raw[i];
                else if (i + 1 >= raw.size() || raw[i + 1] != QLatin1Char('\n'))
                    _textStore += QLatin1Char('\n');
            }
            _text = _textStore;
        } else {
            _text = raw;
        }
        _pos = end + 3;
        _searchFrom = 0;
        return QXmlStreamReader::Characters;
    }
    const int doctype = startsWithLiteral(d + _pos, n - _pos, "<!DOCTYPE");
    if (doctype == 1)
        return fail(tr("A document type declaration is not accepted in a listing."));
    // Reached when none of the three matched in full: "<!" alone may still become any of them and
    // waits, while "<!x" can become none and is invalid.
    if (comment == 0 || section == 0 || doctype == 0)
        return premature();
    return fail(tr("Invalid markup."));
}

// Appends raw to out with its references replaced and its line ends turned into "\n", or into a
// space for an attribute. What a reference gives is not read again, so "&amp;lt;" yields "&lt;",
// and "&#10;" stays a newline even in an attribute. Returns false after calling fail().
bool ListingXmlReader::appendResolved(QString *out, QStringView raw, bool attribute)
{
    out->reserve(out->size() + int(raw.size()));
    for (int i = 0; i < raw.size(); ++i) {
        const QChar c = raw[i];
        if (c == QLatin1Char('&')) {
            int semicolon = -1;
            for (int k = i + 1; k < raw.size() && k <= i + s_maxReferenceLength; ++k) {
                if (raw[k] == QLatin1Char(';')) {
                    semicolon = k;
                    break;
                }
            }
            if (semicolon < 0) {
                fail(tr("Invalid entity reference."));
                return false;
            }
            const QStringView name = raw.mid(i + 1, semicolon - i - 1);
            if (name == QLatin1String("lt")) {
                *out += QLatin1Char('<');
            } else if (name == QLatin1String("gt")) {
                *out += QLatin1Char('>');
            } else if (name == QLatin1String("amp")) {
                *out += QLatin1Char('&');
            } else if (name == QLatin1String("quot")) {
                *out += QLatin1Char('"');
            } else if (name == QLatin1String("apos")) {
                *out += QLatin1Char('\'');
            } else if (name.startsWith(QLatin1Char('#'))) {
                // Only a small "x" marks a hexadecimal number, though its digits may be of either
                // case.
                const bool hex = name.size() > 1 && name[1] == QLatin1Char('x');
                const QStringView digits = name.mid(hex ? 2 : 1);
                uint value = 0;
                bool ok = !digits.isEmpty();
                for (const QChar digit : digits) {
                    const ushort u = digit.unicode();
                    int v = -1;
                    if (u >= '0' && u <= '9')
                        v = u - '0';
                    else if (hex && u >= 'a' && u <= 'f')
                        v = u - 'a' + 10;
                    else if (hex && u >= 'A' && u <= 'F')
                        v = u - 'A' + 10;
                    // Stopping before the multiplication once value is above 0x10FFFF keeps it
                    // within 32 bits: the largest result is 0x10FFFF * 16 + 15 = 0x10FFFFF.
                    if (v < 0 || value > 0x10FFFF) {
                        ok = false;
                        break;
                    }
                    value = value * (hex ? 16 : 10) + uint(v);
                }
                // isXmlChar lets surrogates through, but a reference has to name a whole
                // character.
                if (!ok || !isXmlChar(value) || (value >= 0xD800 && value <= 0xDFFF)) {
                    fail(tr("Invalid character reference."));
                    return false;
                }
                // 0x1F600 becomes the pair 0xD83D and 0xDE00.
                if (value > 0xFFFF) {
                    *out += QChar(QChar::highSurrogate(value));
                    *out += QChar(QChar::lowSurrogate(value));
                } else {
                    *out += QChar(ushort(value));
                }
            } else {
                fail(tr("Entity '%1' not declared.").arg(name.toString()));
                return false;
            }
            // The loop's own ++i then steps past the ";".
            i = semicolon;
        } else if (c == QLatin1Char('\r')) {
            // Skips the "\n" of "\r\n", so the two give one character.
            if (i + 1 < raw.size() && raw[i + 1] == QLatin1Char('\n'))
                ++i;
            *out += attribute ? QLatin1Char(' ') : QLatin1Char('\n');
        } else if (attribute && (c == QLatin1Char('\t') || c == QLatin1Char('\n'))) {
            *out += QLatin1Char(' ');
        } else {
            *out += c;
        }
    }
    return true;
}

}
