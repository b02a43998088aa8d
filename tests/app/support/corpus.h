/*
 * Builds the html that the store tests compare kept texts against, plus two helpers that turn
 * between plain words and html through QTextDocument. qt_html turns words into stored html, and
 * qt_plain reads html back as the reference plain text. html_corpus first makes one entry per
 * editing scenario, each in a fresh QTextEdit whose toHtml is captured afterwards. It then appends
 * literal html strings as they would arrive from elsewhere. A QTextEdit is a widget, so the corpus
 * must be built while a QApplication exists.
 */
#pragma once
// Notes' html of every kind the list must read: what the note window's editor writes after
// each of its commands, what it writes after a paste, and html written by other programs
// (taken in by sync or a restore as it is).
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextList>

#include <utility>
#include <vector>

namespace qb::test {

// How the list read a note's text before texts were kept: straight from the html through Qt's
// rich-text document, at every refresh.
inline QString qt_plain(const QString& html) {
    // Empty html gives an empty QString without building a document. The "empty text" corpus entry
    // reads back through this path.
    if (html.isEmpty()) return {};
    QTextDocument doc;
    doc.setHtml(html);
    return doc.toPlainText();
}

// Plain text as the html Qt's rich-text document writes for it.
inline QString qt_html(const QString& text) {
    // The tests expect qt_plain(qt_html(t)) to give t back: storing "old text" must list as "old
    // text".
    QTextDocument doc;
    doc.setPlainText(text);
    return doc.toHtml();
}

// label names the entry in SCOPED_TRACE output, and html is stored exactly as given.
struct CorpusNote {
    const char* label;
    QString html;
    // by_editor is true only for entries made through edited. The literal entries keep the default
    // of false.
    bool by_editor = false;  // written by the editor itself, not taken in as it came
};

inline std::vector<CorpusNote> html_corpus() {
    std::vector<CorpusNote> out;
    // The editor's own html, made through the same calls as the note window's commands.
    auto edited = [&](const char* label, auto&& edit) {
        QTextEdit editor;
        editor.setAcceptRichText(true);
        edit(editor);
        out.push_back({label, editor.toHtml(), true});
    };
    // A fresh QTextCharFormat carries only the properties that set touches. Merging it leaves the
    // others as they were, so italic added after bold gives bold italic.
    auto merge = [](QTextEdit& e, auto&& set) {
        QTextCharFormat f;
        set(f);
        e.mergeCurrentCharFormat(f);
    };
    edited("empty editor", [](QTextEdit&) {});
    edited("plain words", [](QTextEdit& e) { e.insertPlainText("Milk, eggs and bread"); });
    edited("blanks only", [](QTextEdit& e) { e.insertPlainText("   "); });
    // Traced: "Bold " is bold; "bold italic " adds italic; "underlined " turns bold and italic off
    // and underline on; "struck" swaps underline for strike-out.
    edited("bold italic underline strike", [&](QTextEdit& e) {
        merge(e, [](QTextCharFormat& f) { f.setFontWeight(QFont::Bold); });
        e.insertPlainText("Bold ");
        merge(e, [](QTextCharFormat& f) { f.setFontItalic(true); });
        e.insertPlainText("bold italic ");
        merge(e, [](QTextCharFormat& f) {
            f.setFontWeight(QFont::Normal);
            f.setFontItalic(false);
            f.setFontUnderline(true);
        });
        e.insertPlainText("underlined ");
        merge(e, [](QTextCharFormat& f) {
            f.setFontUnderline(false);
            f.setFontStrikeOut(true);
        });
        e.insertPlainText("struck");
    });
    // The list starts at the second block. The plain QTextBlockFormat on the fourth block takes
    // "after the list" out of it.
    edited("paragraphs and a bullet list", [](QTextEdit& e) {
        QTextCursor c = e.textCursor();
        c.insertText("Shopping");
        c.insertBlock();
        c.createList(QTextListFormat::ListDisc);
        c.insertText("apples");
        c.insertBlock();
        c.insertText("Äpfel und Straße");
        c.insertBlock();
        QTextBlockFormat plain;
        c.setBlockFormat(plain);
        c.insertText("after the list");
    });
    // An object index of -1 detaches the block from its list, and indent 0 removes the list's
    // indentation.
    edited("list toggled off again", [](QTextEdit& e) {
        QTextCursor c = e.textCursor();
        c.createList(QTextListFormat::ListDisc);
        c.insertText("was a list item");
        QTextBlockFormat block = c.blockFormat();
        block.setObjectIndex(-1);
        block.setIndent(0);
        c.setBlockFormat(block);
    });
    // The second createList, with indent 2, turns the block after "outer" into a nested circle
    // list.
    edited("nested list", [](QTextEdit& e) {
        QTextCursor c = e.textCursor();
        c.createList(QTextListFormat::ListDisc);
        c.insertText("outer");
        c.insertBlock();
        QTextListFormat inner;
        inner.setStyle(QTextListFormat::ListCircle);
        inner.setIndent(2);
        c.createList(inner);
        c.insertText("inner");
    });
    // The LineSeparator breaks the line inside one paragraph. The two insertBlock calls leave one
    // empty paragraph before "after two breaks".
    edited("line break, tab and empty paragraphs", [](QTextEdit& e) {
        QTextCursor c = e.textCursor();
        c.insertText(QString("first") + QChar(QChar::LineSeparator) + "second\tafter a tab");
        c.insertBlock();
        c.insertBlock();
        c.insertText("after two breaks");
    });
    edited("scripts and emoji", [](QTextEdit& e) {
        e.insertPlainText(QString::fromUtf8("שלום עולם · مرحبا · 日本語 · 😀👩‍💻 · e\u0301 · İstanbul · ΣΊΣΥΦΟΣ"));
    });
    edited("long note beyond the preview", [](QTextEdit& e) {
        e.insertPlainText(QString("lorem ipsum ").repeated(40) + "Zebrafinch");
    });
    edited("one 300-letter word", [](QTextEdit& e) { e.insertPlainText(QString(300, 'w')); });
    edited("characters html escapes and a no-break space", [](QTextEdit& e) {
        e.insertPlainText(QString("a < b & \"c\" > d 'e'") + QChar(QChar::Nbsp) + "f");
    });
    // One paragraph ends in a LineSeparator, and the next paragraph holds nothing but a
    // LineSeparator.
    edited("line breaks ending a paragraph and alone in one", [](QTextEdit& e) {
        QTextCursor c = e.textCursor();
        c.insertText(QString("ends in a break") + QChar(QChar::LineSeparator));
        c.insertBlock();
        c.insertText(QString(QChar(QChar::LineSeparator)));
        c.insertBlock();
        c.insertText("last");
    });
    // The marked format is copied from the first list block and reused, so both items stay in the
    // same list with different markers.
    edited("checked and unchecked items", [](QTextEdit& e) {
        QTextCursor c = e.textCursor();
        c.createList(QTextListFormat::ListDisc);
        QTextBlockFormat marked = c.blockFormat();
        marked.setMarker(QTextBlockFormat::MarkerType::Checked);
        c.setBlockFormat(marked);
        c.insertText("done");
        c.insertBlock();
        marked.setMarker(QTextBlockFormat::MarkerType::Unchecked);
        c.setBlockFormat(marked);
        c.insertText("to do");
    });
    // The decimal list's first item stays empty. The block after it becomes a nested lower-alpha
    // list holding "inner".
    edited("empty item holding a nested list", [](QTextEdit& e) {
        QTextCursor c = e.textCursor();
        c.createList(QTextListFormat::ListDecimal);
        c.insertBlock();
        QTextListFormat inner;
        inner.setStyle(QTextListFormat::ListLowerAlpha);
        inner.setIndent(2);
        c.createList(inner);
        c.insertText("inner");
    });
    // The cursor moves back from "three" to "two", and only that middle block is detached from the
    // list.
    edited("list item toggled off between two others", [](QTextEdit& e) {
        QTextCursor c = e.textCursor();
        c.createList(QTextListFormat::ListDisc);
        c.insertText("one");
        c.insertBlock();
        c.insertText("two");
        c.insertBlock();
        c.insertText("three");
        c.movePosition(QTextCursor::PreviousBlock);
        QTextBlockFormat block = c.blockFormat();
        block.setObjectIndex(-1);
        block.setIndent(0);
        c.setBlockFormat(block);
    });
    // The list is made on the editor's own cursor, so the merged bold applies there. Clearing the
    // third block's format leaves an empty line outside the list before "after".
    edited("bold item and bold empty line", [&](QTextEdit& e) {
        e.textCursor().createList(QTextListFormat::ListSquare);
        merge(e, [](QTextCharFormat& f) { f.setFontWeight(QFont::Bold); });
        e.insertPlainText("bold item");
        QTextCursor c = e.textCursor();
        c.insertBlock();  // takes the bold as its own character format
        c.insertText("next item");
        c.insertBlock();
        c.setBlockFormat(QTextBlockFormat());
        c.insertBlock();
        c.insertText("after");
    });
    edited("centred and right-aligned paragraphs", [](QTextEdit& e) {
        QTextCursor c = e.textCursor();
        QTextBlockFormat block;
        block.setAlignment(Qt::AlignHCenter);
        c.setBlockFormat(block);
        c.insertText("centred");
        c.insertBlock();
        block.setAlignment(Qt::AlignRight);
        c.setBlockFormat(block);
        c.insertText(QString::fromUtf8("ימין"));
    });
    // 0x07 and 0x0C go in through insertPlainText, as if pasted as text.
    edited("control characters pasted as text", [](QTextEdit& e) {
        e.insertPlainText(QString("bell") + QChar(0x07) + " form feed" + QChar(0x0C) + "end");
    });
    edited("pasted rich text", [](QTextEdit& e) {
        // insertHtml takes the markup in as a rich paste would: a heading, coloured text with a
        // link, a table and a numbered list.
        e.insertHtml("<h1>Title</h1><p style='color:red'>red <a href='https://example.org/a'>link</a></p>"
                     "<table><tr><td>cell 1</td><td>cell 2</td></tr></table><ol><li>one</li><li>two</li></ol>");
    });
    // Html from elsewhere, stored as it came.
    const std::pair<const char*, const char*> foreign[] = {
        {"empty text", ""},
        {"not html at all", "a < b & c > d\nsecond line"},
        {"browser page with style, script and comments",
         "<!DOCTYPE html><html><head><title>Page title</title><style>p { color: blue } "
         "body { font-family: serif }</style><script>var hidden = 1;</script></head><body>"
         "<!-- a comment --><p>Visible&nbsp;text &amp; more&hellip;</p><div>a div</div></body></html>"},
        {"entities", "<p>&lt;tag&gt; &quot;quoted&quot; &#169; &#x1F600; &eacute;&euro; &unknown; &#9999999;</p>"},
        {"lone surrogate and NUL entities", "<p>a&#xD800;b&#0;c&#xDFFF;d</p>"},
        {"pre keeps blanks", "<pre>  two  blanks\n\tand a tab\n</pre><p>  collapsed   blanks  </p>"},
        {"br and nested blocks", "<div>one<br>two<br/><br>three<div>inner <span>span</span></div></div>"},
        {"table and lists", "<table border=1><tr><th>h</th><td>d</td></tr><tr><td colspan=2>wide</td></tr></table>"
                            "<ul><li>a<ul><li>b</li></ul></li></ul><dl><dt>term</dt><dd>def</dd></dl>"},
        {"malformed", "<p>unclosed <b>bold <i>both</p> stray </b> text </div><p"},
        {"image without a source and an anchor", "<p>before<img alt='alt text'>after <a name='x'>anchor</a></p>"},
        {"carriage returns", "<p>line one\r\nline two\r\n</p>\r\n<p>para</p>"},
        {"character references in attributes and cdata", "<p title='&lt;x&gt;'>t</p><![CDATA[ raw ]]><p>end</p>"},
        {"upper-case tags and head without body", "<HTML><HEAD><TITLE>t</TITLE></HEAD><P>Upper</P></HTML>"},
        {"another program's note", "<html><body style=\"font-family:'Noto Sans'\"><p align=center>"
                                   "<font color=#ff0000 size=5>Big red</font></p><p><u>under</u>"
                                   "<s>strike</s><sup>sup</sup><sub>sub</sub></p></body></html>"},
        {"sharp s and capitals", "<p>Die STRASSE und die Straße</p>"},
        {"web address", "<p>https://example.org/a/very/long/path/that/never/breaks/"
                        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa?q=1</p>"},
    };
    // Each literal is stored as it came, decoded from UTF-8, with by_editor left false.
    for (const auto& [label, html] : foreign) out.push_back({label, QString::fromUtf8(html)});
    return out;
}

}  // namespace qb::test
