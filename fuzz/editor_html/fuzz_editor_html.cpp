// Feeds arbitrary html to the direct reading of the editor's html and to Qt's rich-text
// document: whenever the reader takes an input, its text must be exactly what setHtml followed
// by toPlainText gives. Each input is tried as it came, as the body of a page with Qt's own head
// (so that mutations of a body are not all refused at the head), as Qt writes it back after
// reading it (genuine editor html of every shape Qt makes of the input), and as the choices of a
// builder of bodies in the editor's shapes and in shapes near them that Qt never writes (textless
// paragraphs, empty spans, odd style values and references, stray pieces), most of which the
// reader takes. The document loads nothing the html names, as the program's does.
#include <QGuiApplication>
#include <QTextDocument>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "editor_html.h"
#include "no_fetch_document.h"

namespace {

// How many inputs the reader took, as they came and as Qt wrote them back: a run whose reader
// took almost nothing has compared almost nothing.
long long inputs = 0, taken_as_given = 0, taken_in_head = 0, taken_as_rewritten = 0, taken_as_built = 0;

// Qt's html up to and including the body's start tag, and its end.
QString head;
const QString end = QStringLiteral("</body></html>");

// The input's bytes as a builder's choices; 0 once they run out, which ends everything.
class Choices {
public:
    Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    int pick(int count) { return at_ < size_ ? data_[at_++] % count : 0; }
    template <std::size_t N>
    const char* one_of(const char* const (&options)[N]) {
        return options[pick(static_cast<int>(N))];
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Pieces as the editor writes them, and odd ones near them (which the reader takes when Qt's
// reading of them is known, as numeric references, and refuses otherwise), one in sixteen.
const char* const BLOCK_STYLES[] = {
    " margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;",
    "-qt-paragraph-type:empty; margin-top:0px; margin-bottom:0px; -qt-block-indent:0; text-indent:0px;",
    "-qt-paragraph-type:empty; margin-top:0px; font-weight:700;",
    " margin-top:12px; line-height:150%; -qt-user-state:3;",
    " -qt-paragraph-type:empty; font-family:'A','B c'; color:rgba(1,2,3,0.5);",
};
const char* const ODD_BLOCK_STYLES[] = {
    "-qt-paragraph-type:empty; color:#;", " margin-top:1..2px; -qt-paragraph-type:empty;",
    "-QT-PARAGRAPH-TYPE:empty;",          "-qt-paragraph-type: empty;",
    "",                                   " text-indent:-.5px; -qt-paragraph-type:empty; font-size:x;",
};
const char* const CHAR_STYLES[] = {
    " font-weight:700;", " font-style:italic;", " text-decoration: underline line-through;",
    " font-family:'Noto Sans'; font-size:14pt; color:#ff0000;", " vertical-align:super; word-spacing:-2px;",
};
const char* const ODD_CHAR_STYLES[] = {" color:#12;", "-qt-paragraph-type:empty;", " font-size:.5em,1px;", ""};
const char* const LIST_STYLES[] = {
    "margin-top: 0px; margin-bottom: 0px; margin-left: 0px; margin-right: 0px; -qt-list-indent: 1;",
    "margin-top: 0px; -qt-list-indent: 2; -qt-list-number-prefix: '('; -qt-list-number-suffix: ')';",
};
const char* const ODD_LIST_STYLES[] = {"-qt-list-indent: #;", "-qt-paragraph-type:empty;"};
const char* const TEXTS[] = {
    "a", "word", " ", "  ", "\t", "&lt;", "&gt;", "&amp;", "&quot;", "\xc2\xa0", "\xc3\xa9", "\xf0\x9f\x98\x80",
    "\xe3\x80\x80", "'",
};
const char* const ODD_TEXTS[] = {
    "&#65;", "&#x1F600;", "&#160;", "&#9;", "&#10;", "&#1114111;", "&#x110000;", "&#150;", "&nbsp;", "\n",
    "\r", "\xe2\x80\xa8", "\x01", "&#0000065;", "&#00000065;", "&x;", "</span>", "<span>", "<br>", "</p>",
    "</li>", "<p style=\"\">", ">", "<b>x</b>",
};

template <std::size_t N, std::size_t M>
QString piece(Choices& in, const char* const (&usual)[N], const char* const (&odd)[M]) {
    return QString::fromUtf8(in.pick(16) == 15 ? in.one_of(odd) : in.one_of(usual));
}

void text(Choices& in, QString& out, bool in_span) {
    const int pieces = in.pick(4);
    for (int i = 0; i < pieces; ++i) {
        const int kind = in.pick(8);
        if (kind == 0) {
            out += QStringLiteral("<br />");
        } else if (kind == 1 && !in_span) {
            out += QStringLiteral("<span style=\"") + piece(in, CHAR_STYLES, ODD_CHAR_STYLES) + "\">";
            text(in, out, true);
            out += QStringLiteral("</span>");
        } else {
            out += piece(in, TEXTS, ODD_TEXTS);
        }
    }
}

QString block_attributes(Choices& in) {
    QString out;
    if (in.pick(4) == 1) out += QStringLiteral(" align=\"center\"");
    if (in.pick(4) == 1) out += QStringLiteral(" dir='rtl'");
    return out + QStringLiteral(" style=\"") + piece(in, BLOCK_STYLES, ODD_BLOCK_STYLES) + "\">";
}

// A paragraph's or item's content: a lone line break when its style may mark it empty.
void content(Choices& in, QString& out) {
    if (in.pick(3) == 0)
        out += QStringLiteral("<br />");
    else
        text(in, out, false);
}

void list(Choices& in, QString& out, int depth);

void item(Choices& in, QString& out, int depth) {
    out += QStringLiteral("\n<li");
    if (in.pick(3) == 1) out += QStringLiteral(" style=\"") + piece(in, CHAR_STYLES, ODD_CHAR_STYLES) + "\"";
    if (in.pick(3) == 1) out += in.pick(2) ? QStringLiteral(" class=\"checked\"") : QStringLiteral(" class=\"unchecked\"");
    out += block_attributes(in);
    content(in, out);
    // Two nested lists in one item are refused; Qt writes at most one.
    const int nested = depth < 4 ? in.pick(8) : 0;
    if (nested >= 5) list(in, out, depth + 1);
    if (nested == 7) list(in, out, depth + 1);
    out += QStringLiteral("</li>");
}

void paragraph(Choices& in, QString& out) {
    out += QStringLiteral("\n<p") + block_attributes(in);
    content(in, out);
    out += QStringLiteral("</p>");
}

void list(Choices& in, QString& out, int depth) {
    const bool ordered = in.pick(2);
    out += ordered ? QStringLiteral("\n<ol") : QStringLiteral("\n<ul");
    if (in.pick(3) == 1) out += ordered ? QStringLiteral(" type=\"a\"") : QStringLiteral(" type=\"circle\"");
    out += QStringLiteral(" style=\"") + piece(in, LIST_STYLES, ODD_LIST_STYLES) + "\">";
    const int items = 1 + in.pick(3);
    for (int i = 0; i < items; ++i) {
        if (i > 0 && in.pick(4) == 0)
            paragraph(in, out);
        else
            item(in, out, depth);
    }
    out += ordered ? QStringLiteral("</ol>") : QStringLiteral("</ul>");
}

QString built_body(Choices& in) {
    QString out;
    const int blocks = 1 + in.pick(5);
    for (int i = 0; i < blocks; ++i) {
        if (in.pick(3) == 0)
            list(in, out, 1);
        else
            paragraph(in, out);
    }
    return out;
}

QString qt_plain(const QString& html) {
    qb::NoFetchDocument doc;
    doc.setHtml(html);
    return doc.toPlainText();
}

void print(const char* what, const QString& s) {
    std::fprintf(stderr, "%s (%lld units): %s\n", what, static_cast<long long>(s.size()),
                 QString(s).replace('\n', "\\n").toUtf8().constData());
}

bool check(const QString& html) {
    const std::optional<QString> direct = qb::editor_plain_text(html);
    if (!direct) return false;
    const QString expected = qt_plain(html);
    if (*direct == expected) return true;
    print("html", html);
    print("Qt's text", expected);
    print("read here", *direct);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt's complaints about the mutated html's colours and fonts would fill the log.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    static QGuiApplication app(*argc, *argv);
    const QString empty = QTextDocument().toHtml();
    head = empty.left(empty.indexOf(u'>', empty.indexOf(QStringLiteral("<body"))) + 1);
    std::atexit([] {
        std::fprintf(stderr,
                     "editor_html: %lld inputs; the reader took %lld as they came, %lld in Qt's head, "
                     "%lld as Qt wrote them back, %lld as built from them\n",
                     inputs, taken_as_given, taken_in_head, taken_as_rewritten, taken_as_built);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString html = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    ++inputs;
    taken_as_given += check(html);
    if (!html.startsWith(u'<')) taken_in_head += check(head + html + end);
    qb::NoFetchDocument doc;
    doc.setHtml(html);
    taken_as_rewritten += check(doc.toHtml());
    Choices choices(data, size);
    taken_as_built += check(head + built_body(choices) + end);
    return 0;
}
