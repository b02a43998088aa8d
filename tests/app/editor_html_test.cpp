// Reading the editor's own html without a document: the text is Qt's for every note it reads,
// it reads all the editor writes, and html that differs from Qt's in one thing is refused or
// read exactly as Qt reads it.
#include <gtest/gtest.h>

#include <QTextCursor>
#include <QTextEdit>
#include <QTextList>

#include <map>
#include <string_view>

#include "editor_html.h"
#include "support/corpus.h"
#include "support/qt_app.h"
#include "textsearch.h"

// Texts in failures with their newlines and tabs visible.
static void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << QString(s).replace('\n', "\\n").replace('\t', "\\t").toStdString() << '"';
}

using qb::editor_plain_text;
using qb::test::qt_plain;

namespace {

// Tests hold two readers of note html to Qt's own plain text: qb::plain_text must always equal
// qt_plain, and editor_plain_text must return that same text or std::nullopt. The fixture calls
// qb::test::qt_app() once per suite, before any QTextEdit is made. The first test walks the shared
// html corpus. The second builds editor html with a real QTextEdit, changes one substring per row,
// and expects either refusal or Qt's reading. The third builds lists nested to qb::MAX_LIST_DEPTH
// and one level past it.
class EditorHtml : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qb::test::qt_app(); }
};

// Every corpus note must give Qt's text through plain_text. editor_plain_text must give that text
// only for notes the editor wrote whose label is not in left_to_qt, and std::nullopt for all
// others. For example, a note with by_editor false must be refused even if its text would come out
// right.
TEST_F(EditorHtml, EveryKindOfNoteGivesQtsTextAndTheEditorsOwnAreReadDirectly) {
    // The editor's html that is left to Qt, and why.
    const std::map<std::string_view, const char*> left_to_qt = {
        {"control characters pasted as text", "Qt writes them as they are; only a tab is read here"},
        {"pasted rich text", "a heading, a link and a table"},
    };
    for (const auto& note : qb::test::html_corpus()) {
        SCOPED_TRACE(note.label);
        const QString expected = qt_plain(note.html);
        EXPECT_EQ(qb::plain_text(note.html), expected);
        // The two conditions together decide the expected result; the html alone does not.
        const bool read = note.by_editor && !left_to_qt.contains(note.label);
        // std::optional(expected) makes both arms of the conditional optional<QString>, so a
        // refusal and a wrong text fail in different ways.
        EXPECT_EQ(editor_plain_text(note.html), read ? std::optional(expected) : std::nullopt);
    }
}

// Editor html with an empty paragraph, a bold span and a list, which each row changes in one place.
QString base_html() {
    // The widget only serves to produce Qt's html through toHtml; it is never shown.
    QTextEdit editor;
    QTextCursor c = editor.textCursor();
    c.insertText("first words");
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    // The bold run becomes the span with font-weight:700 that the second test's `span` constant
    // must find verbatim.
    c.insertText(" bold", bold);
    // Two block breaks in a row leave an empty block between the paragraphs. The rows that search
    // for empty_mark and "<br /></p>" depend on it.
    c.insertBlock(QTextBlockFormat(), QTextCharFormat());
    c.insertBlock();
    c.insertText("after an empty line");
    c.insertBlock();
    // Turning the last block into a disc list gives the <ul> that the "\n<ul" and "</ul></body>"
    // rows need.
    c.createList(QTextListFormat::ListDisc);
    c.insertText("item");
    return editor.toHtml();
}

// Refused means editor_plain_text must return std::nullopt. ReadAsQt means it must return exactly
// qt_plain of the changed html.
enum class Expect { Refused, ReadAsQt };

// A row replaces one substring of the base html. An empty `to` deletes it.
struct Change {
    const char* label;
    QString from;  // its first occurrence in the base html
    QString to;
    Expect expect;
};

// Each row changes the base html in one place. plain_text must still agree with Qt, and
// editor_plain_text must refuse the change or read it exactly as Qt does.
TEST_F(EditorHtml, HtmlDifferingFromQtsInOneThingIsRefusedOrReadAsQtReadsIt) {
    const QString base = base_html();
    // The unchanged base must be read. Otherwise every Refused row would pass without testing
    // anything.
    ASSERT_TRUE(editor_plain_text(base));
    // These constants must match what Qt writes into the base byte for byte, or the row's search
    // finds nothing and the test stops.
    const QString doctype = R"(<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.0//EN" "http://www.w3.org/TR/REC-html40/strict.dtd">)";
    const QString meta = R"(<meta name="qrichtext" content="1" />)";
    const QString span = R"(<span style=" font-weight:700;">)";
    const QString empty_mark = "-qt-paragraph-type:empty;";
    // Rows are grouped by what they change: the head and body tag, tags and properties, balance,
    // blocks Qt treats specially, characters and references, and changes that must still be read.
    const std::vector<Change> changes = {
        // The head and the body's tag.
        {"another doctype", doctype, "<!DOCTYPE html>", Expect::Refused},
        {"no rich-text meta tag", meta, "", Expect::Refused},
        {"another rule in the head's style", "</style>", "p { white-space: normal; }\n</style>", Expect::Refused},
        {"a title in the head", "</style></head>", "</style><title>t</title></head>", Expect::Refused},
        {"body tag in capitals", "<body style=", "<BODY style=", Expect::Refused},
        {"a colour attribute on the body", "font-style:normal;\">", "font-style:normal;\" bgcolor=\"#ff0000\">",
         Expect::Refused},
        {"a margin in the body's style", "font-style:normal;\">", "font-style:normal; margin-top:0px;\">",
         Expect::Refused},
        // Tags, attributes and properties.
        {"an unknown tag", "first words", "first <b>words</b>", Expect::Refused},
        {"a tag in capitals", "</span>", "</SPAN>", Expect::Refused},
        {"an attribute Qt does not write", span, R"(<span title="x" style=" font-weight:700;">)",
         Expect::Refused},
        {"a class on a paragraph", "<p style=", R"(<p class="checked" style=)", Expect::Refused},
        {"two styles on a span", span, R"(<span style=" font-weight:700;" style=" font-style:italic;">)",
         Expect::Refused},
        {"a property Qt does not write", "-qt-block-indent:0;", "-qt-block-indent:0; white-space:normal;",
         Expect::Refused},
        {"a background image", span, R"(<span style=" font-weight:700; background-image:url(picture.png);">)",
         Expect::Refused},
        {"a font name given by references", span, R"(<span style=" font-family:&quot;Bob's&quot;;">)",
         Expect::Refused},
        {"a property without its semicolon", span, R"(<span style=" font-weight:700">)", Expect::Refused},
        {"the empty mark in capitals", empty_mark, "-QT-PARAGRAPH-TYPE:EMPTY;", Expect::Refused},
        {"another paragraph type", empty_mark, "-qt-paragraph-type:other;", Expect::Refused},
        {"an empty-marked paragraph holding text", "<br /></p>", "text</p>", Expect::Refused},
        {"the empty mark on a span", span, R"(<span style=" -qt-paragraph-type:empty;">)", Expect::Refused},
        // Qt's style parser drops every declaration of a style, the empty mark too, for one of these.
        {"beside the empty mark, a '#' that is no colour", empty_mark, "-qt-paragraph-type:empty; color:#;",
         Expect::Refused},
        {"beside the empty mark, a number Qt cannot parse", empty_mark, "-qt-paragraph-type:empty; font-size:1..2;",
         Expect::Refused},
        // Balance.
        {"an unclosed span", "</span>", "", Expect::Refused},
        {"a stray end tag", "</span></p>", "</span></span></p>", Expect::Refused},
        {"end tags swapped", "</span></p>", "</p></span>", Expect::Refused},
        {"an unclosed list", "</ul></body>", "</body>", Expect::Refused},
        {"a nested span", span + " bold</span>", span + R"( <span style=" font-style:italic;">bold</span></span>)",
         Expect::Refused},
        // Blocks Qt reads in ways of their own.
        {"a table", "\n<ul", "\n<table border=\"0\"><tr><td>cell</td></tr></table>\n<ul", Expect::Refused},
        {"an image", "first words", R"(first <img src="picture.png" /> words)", Expect::Refused},
        {"a link", "first words", R"(first <a href="http://example.org/">words</a>)", Expect::Refused},
        {"a rule", "\n<ul", "\n<hr />\n<ul", Expect::Refused},
        {"a comment", "first words", "first <!-- c --> words", Expect::Refused},
        {"fragment markers", "first words", "first <!--StartFragment-->words<!--EndFragment-->", Expect::Refused},
        {"text between blocks", "\n<ul", "\nloose text\n<ul", Expect::Refused},
        {"text before a list's first item", "-qt-list-indent: 1;\">", "-qt-list-indent: 1;\">loose",
         Expect::Refused},
        {"content after the end", "</body></html>", "</body></html>\n<p>more</p>", Expect::Refused},
        // Characters and references.
        {"a newline inside a paragraph", "first words", "first\nwords", Expect::Refused},
        {"a carriage return", "first words", "first\r\nwords", Expect::Refused},
        {"a raw control character", "first words", QString("first") + QChar(0x01) + "words", Expect::Refused},
        {"a raw greater-than sign", "first words", "first > words", Expect::Refused},
        {"a lone surrogate", "first words", QString("first") + QChar(0xD800) + "words", Expect::Refused},
        {"a raw line separator", "first words", QString("first") + QChar(QChar::LineSeparator) + "words",
         Expect::Refused},
        {"a named reference Qt does not write", "first words", "first&nbsp;words", Expect::Refused},
        {"an unknown reference", "first words", "first &unknown; words", Expect::Refused},
        {"a reference without its semicolon", "first words", "first &amp words", Expect::Refused},
        {"a reference longer than Qt reads", "first words", "first &#000000065; words", Expect::Refused},
        {"a reference to a newline", "first words", "first&#10;words", Expect::Refused},
        {"a reference to NUL", "first words", "first&#0;words", Expect::Refused},
        {"a reference to a surrogate", "first words", "first&#xD800;words", Expect::Refused},
        {"a reference beyond Unicode", "first words", "first&#x110000;words", Expect::Refused},
        {"a reference Qt maps as windows-1252", "first words", "first&#150;words", Expect::Refused},
        {"a hexadecimal reference with a capital X", "first words", "first&#X41;words", Expect::Refused},
        // Read, and read as Qt reads them.
        {"references Qt writes", "first words", "&lt;first&gt; &amp; &quot;words&quot;", Expect::ReadAsQt},
        {"numeric references", "first words", "first&#65;&#x1F600;&#160;&#9;&#xe9;words", Expect::ReadAsQt},
        {"the longest reference Qt reads", "first words", "first&#1114111;words", Expect::ReadAsQt},
        {"every kind of value Qt writes", span,
         R"(<span style=" font-family:'DejaVu Sans','Noto'; font-size:14.5pt; color:rgba(255,0,0,0.501961);)"
         R"( background-color:#ffff00; vertical-align:super; text-decoration: underline line-through; word-spacing:-3px;)"
         R"( text-transform:uppercase; font-variant:small-caps;">)",
         Expect::ReadAsQt},
        {"an empty span", "first words", R"(first <span style=" font-weight:700;"></span>words)", Expect::ReadAsQt},
        {"a textless paragraph before another", "\n<ul", "\n<p style=\" margin-top:0px;\"></p>\n<ul",
         Expect::ReadAsQt},
        {"a textless paragraph last", "</ul></body>", "</ul>\n<p style=\" margin-top:0px;\"></p></body>",
         Expect::ReadAsQt},
        {"a textless paragraph before an empty one", "\n<p style=\"-qt",
         "\n<p style=\" margin-top:0px;\"></p>\n<p style=\"-qt", Expect::ReadAsQt},
        {"an empty paragraph first", "\n<p style=\" margin", "\n<p style=\"-qt-paragraph-type:empty;\"><br /></p>\n<p style=\" margin",
         Expect::ReadAsQt},
        {"a textless paragraph first", "\n<p style=\" margin", "\n<p style=\" margin-top:0px;\"></p>\n<p style=\" margin",
         Expect::ReadAsQt},
        {"blanks and a tab around words", "first words", " \tfirst  words\t ", Expect::ReadAsQt},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.label);
        // Each row starts again from a fresh copy of base, so changes never add up.
        QString html = base;
        const qsizetype at = html.indexOf(change.from);
        // A `from` absent from the base stops the test here, rather than quietly testing the
        // unchanged html.
        ASSERT_GE(at, 0);
        // Only the first occurrence is replaced. With `span`, for instance, that is the bold run.
        html.replace(at, change.from.size(), change.to);
        // The expectation is Qt's reading of the changed html, so ReadAsQt rows cannot pass by
        // matching the base text.
        const QString expected = qt_plain(html);
        EXPECT_EQ(editor_plain_text(html), change.expect == Expect::ReadAsQt ? std::optional(expected) : std::nullopt);
        // Refused rows are still checked here, so the general reader must handle everything the
        // editor reader turns away.
        EXPECT_EQ(qb::plain_text(html), expected);
    }
}

// Lists nested one in another's last item, as deep as Qt writes them.
QString nested_lists(int depth) {
    // As in base_html, the widget exists only to produce Qt's html.
    QTextEdit editor;
    QTextCursor c = editor.textCursor();
    for (int level = 1; level <= depth; ++level) {
        // Without a new block, createList would reformat the previous item instead of starting a
        // deeper list.
        if (level > 1) c.insertBlock();
        QTextListFormat format;
        // Each list's indent is one more than the one before, so Qt writes it inside the previous
        // list's last item.
        format.setIndent(level);
        c.createList(format);
        c.insertText(QString("level %1").arg(level));
    }
    return editor.toHtml();
}

// Nesting exactly qb::MAX_LIST_DEPTH lists must be read, and one more must be refused. plain_text
// must agree with Qt at both depths.
TEST_F(EditorHtml, ListsAreReadNestedUpToTheLimit) {
    const struct {
        const char* label;
        int depth;
        bool read;
    } rows[] = {
        {"at the limit", qb::MAX_LIST_DEPTH, true},
        {"one deeper", qb::MAX_LIST_DEPTH + 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const QString html = nested_lists(row.depth);
        ASSERT_EQ(html.count("<ul"), row.depth);  // each list inside the one before
        const QString expected = qt_plain(html);
        // For the row one past the limit, editor_plain_text must return std::nullopt even though
        // Qt reads the html.
        EXPECT_EQ(editor_plain_text(html), row.read ? std::optional(expected) : std::nullopt);
        EXPECT_EQ(qb::plain_text(html), expected);
    }
}

}  // namespace
