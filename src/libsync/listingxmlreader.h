#pragma once

#include "obrisksynclib.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QStringView>
#include <QXmlStreamReader>

#include <memory>
#include <vector>

class QTextDecoder;

namespace Brelo {

/**
 * A namespace-aware XML reader for listing answers read as they arrive, with the part of
 * QXmlStreamReader's interface the listing parser uses, at a fraction of its cost: it scans the
 * decoded text in place and builds no string for a name, a namespace or text without references.
 *
 * It reads UTF-8 documents and checks what a listing can hold: elements, attributes, namespaces,
 * character and entity references, CDATA sections, comments and processing instructions. A
 * document type declaration is refused (a listing has none, and its entities are not expanded).
 * A document that declares another encoding, or starts with a UTF-16 or UTF-32 mark, is read
 * whole by QXmlStreamReader instead.
 *
 * Running out of data ends a token read with PrematureEndOfDocumentError, as QXmlStreamReader
 * does; more data then goes on where it stopped. Views returned for a token stay valid until the
 * next readNext() or addData().
 */
class OBRISKSYNC_EXPORT ListingXmlReader {
    Q_DECLARE_TR_FUNCTIONS(ListingXmlReader)
public:
    using TokenType = QXmlStreamReader::TokenType;
    using Error = QXmlStreamReader::Error;

    ListingXmlReader();
    ~ListingXmlReader();
    ListingXmlReader(const ListingXmlReader &) = delete;
    ListingXmlReader &operator=(const ListingXmlReader &) = delete;

    // Forgets the document, its data and the extra namespace declarations.
    void clear();
    // A prefix the document may use without declaring it.
    void addExtraNamespaceDeclaration(const QString &prefix, const QString &namespaceUri);
    void addData(const QByteArray &data);
    // All data was added: a document shorter than its first look is read as it is.
    void endOfData();

    TokenType readNext();
    // Off: character data is still checked but not reported, for a reader that has no use for
    // the text at this point of the document. On by default.
    void setReportText(bool report) { _reportText = report; }
    // No further token can be read before more data is added (or ever, after an error).
    bool atEnd() const;

    // Character data of a Characters token, references resolved.
    QStringView text() const;
    // The local name and the namespace of a StartElement or EndElement token.
    QStringView name() const;
    QStringView namespaceUri() const;

    void raiseError(const QString &message);
    bool hasError() const;
    Error error() const;
    QString errorString() const;
    qint64 lineNumber() const;

private:
    enum class Place { Prolog, Content, Epilog };
    struct Binding {
        QString prefix;
        QString uri;
    };
    struct Element {
        int nameAt; // in _names
        int nameLength;
        int localAt; // offset of the local name inside the qualified name
        int binding; // index in _bindings of the element's namespace, -1 for none
        int bindingsBefore; // _bindingCount before the element's own declarations
    };
    struct Attribute {
        QStringView name;
        QStringView value;
        bool hasReference;
        bool declaration; // "xmlns" or "xmlns:prefix"
    };

    void decide(bool final);
    // Malformed UTF-8 fails the document, as it does in QXmlStreamReader.
    void checkEncoding();
    TokenType readNative();
    TokenType premature();
    TokenType prematureTag(); // the same, unless the unfinished tag is already too long
    TokenType fail(const QString &message);
    TokenType readStartTag();
    TokenType readEndTag();
    TokenType readText();
    TokenType readMarkup(); // "<!" and "<?"
    void popElement();
    int scanName(int at) const;
    // What is wrong with the pseudo-attributes of an XML declaration, empty if nothing.
    QString declarationProblem(QStringView text) const;
    bool validQualifiedName(QStringView name, int *colon, bool element) const;
    int findBinding(QStringView prefix) const;
    void bind(QStringView prefix, QStringView uri);
    bool appendResolved(QString *out, QStringView raw, bool attribute);

    std::unique_ptr<QXmlStreamReader> _qt; // a document in another encoding
    std::unique_ptr<QTextDecoder> _decoder;
    std::vector<std::pair<QString, QString>> _extraDeclarations;
    QByteArray _raw; // bytes before it is known how the document is read
    bool _decided = false;

    QString _buf; // decoded data not yet read
    int _pos = 0;
    int _searchFrom = 0; // how far after _pos the end of a comment or section was looked for
    qint64 _linesIn = 0; // newlines in all data added

    Place _place = Place::Prolog;
    bool _startDocumentDone = false;
    bool _pendingEnd = false; // an empty-element tag reported its start
    bool _popPending = false; // an end was reported; its element goes at the next read
    bool _atEnd = false;
    bool _reportText = true;

    TokenType _token = QXmlStreamReader::NoToken;
    QStringView _text;
    QStringView _name;
    QStringView _nsUri;
    QString _textStore; // text whose references were resolved
    QString _attrStore;

    QString _names; // qualified names of the open elements
    std::vector<Element> _elements;
    std::vector<Binding> _bindings; // reused slots; the first _bindingCount are live
    int _bindingCount = 0;
    std::vector<Attribute> _attributes;

    Error _error = QXmlStreamReader::NoError;
    QString _errorString;
};

}
