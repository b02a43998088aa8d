#include "editor_html.h"

#include <array>
#include <string_view>

namespace qb {

namespace {

using Text = std::u16string_view;

// Everything Qt writes before the body's style, and which it reads back as a rich-text editor's
// own html: its meta tag switches Qt's reader to keeping every blank and dropping every newline.
constexpr Text HEAD =
    u"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" \"http://www.w3.org/TR/REC-html40/strict.dtd\">\n"
    u"<html><head><meta name=\"qrichtext\" content=\"1\" /><meta charset=\"utf-8\" />"
    u"<style type=\"text/css\">\n"
    u"p, li { white-space: pre-wrap; }\n"
    u"hr { height: 1px; border-width: 0; }\n"
    u"li.unchecked::marker { content: \"\\2610\"; }\n"
    u"li.checked::marker { content: \"\\2612\"; }\n"
    u"</style></head><body style=\"";

// Which properties a style attribute may hold.
enum class Props { Body, List, Char, Block };

constexpr std::array<Text, 4> BODY_PROPS = {u"font-family", u"font-size", u"font-weight", u"font-style"};
constexpr std::array<Text, 11> CHAR_PROPS = {
    u"font-family",      u"font-size",      u"font-weight",    u"font-style",  u"text-decoration", u"color",
    u"background-color", u"vertical-align", u"text-transform", u"font-variant", u"word-spacing"};
constexpr std::array<Text, 7> LIST_PROPS = {u"margin-top", u"margin-bottom", u"margin-left", u"margin-right",
                                            u"-qt-list-indent", u"-qt-list-number-prefix",
                                            u"-qt-list-number-suffix"};
constexpr std::array<Text, 12> BLOCK_PROPS = {
    u"margin-top", u"margin-bottom", u"margin-left", u"margin-right", u"-qt-block-indent", u"text-indent",
    u"-qt-paragraph-type", u"-qt-user-state", u"line-height", u"-qt-line-height-type",
    u"page-break-before", u"page-break-after"};

template <std::size_t N>
bool one_of(Text name, const std::array<Text, N>& names) {
    for (Text n : names) {
        if (n == name) return true;
    }
    return false;
}

bool allowed_property(Text name, Props kind) {
    switch (kind) {
        case Props::Body: return one_of(name, BODY_PROPS);
        case Props::List: return one_of(name, LIST_PROPS);
        case Props::Char: return one_of(name, CHAR_PROPS);
        case Props::Block: return one_of(name, BLOCK_PROPS) || one_of(name, CHAR_PROPS);
    }
    return false;
}

bool is_high(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A character Qt's reader passes to the document as it is and toPlainText gives back as it is
// (a no-break space becomes a blank there). Newlines are dropped by the reader and some
// characters start blocks, so those are refused with the other controls.
bool is_kept_char(char32_t c) {
    if (c == u'\t') return true;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == 0x2028 || c == 0x2029) return false;                  // line and paragraph separators
    if (c >= 0xFDD0 && c <= 0xFDEF) return false;                  // the document's frame marks
    if (c == 0xFFFC || c == 0xFFFE || c == 0xFFFF) return false;  // object replacement, non-characters
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    return c <= 0x10FFFF;
}

class Reader {
public:
    explicit Reader(QStringView html) : p(html.utf16()), n(html.size()) {}

    std::optional<QString> read() {
        if (!eat(HEAD)) return std::nullopt;
        // The body's style runs to the next quote: its values never hold one.
        const qsizetype start = i;
        while (i < n && p[i] != u'"') ++i;
        bool empty = false;
        if (!style(Text(p + start, static_cast<std::size_t>(i - start)), Props::Body, &empty)) return std::nullopt;
        if (!eat(u"\">")) return std::nullopt;
        out.reserve(n - i);
        do {
            if (!eat(u"\n")) return std::nullopt;
            if (at(u"<p ")) {
                if (!paragraph()) return std::nullopt;
            } else if (at(u"<ul ") || at(u"<ol ")) {
                if (!list(1)) return std::nullopt;
            } else {
                return std::nullopt;
            }
        } while (!eat(u"</body></html>"));
        if (i != n) return std::nullopt;
        out.replace(QChar(QChar::Nbsp), QChar(u' '));
        return std::move(out);
    }

private:
    struct Attribute {
        Text name;
        Text value;
    };
    static constexpr int MAX_ATTRIBUTES = 5;
    struct Attributes {
        std::array<Attribute, MAX_ATTRIBUTES> list;
        int count = 0;
    };

    const char16_t* p;
    qsizetype n;
    qsizetype i = 0;
    QString out;
    // As Qt's importer: whether the block last started holds nothing yet, so that the next
    // block element takes it over rather than starting a new one; and whether the block element
    // just read is the body's first, which takes over the document's first block even when empty.
    bool has_block = true;
    bool first_block = true;

    bool at(Text lit) const {
        return static_cast<std::size_t>(n - i) >= lit.size() && Text(p + i, lit.size()) == lit;
    }
    bool eat(Text lit) {
        if (!at(lit)) return false;
        i += static_cast<qsizetype>(lit.size());
        return true;
    }

    // A new block element: paragraph or list item.
    void start_block(bool empty) {
        if (!(has_block && (!empty || first_block))) out += u'\n';
        first_block = false;
        has_block = !empty;
    }
    void appended() { has_block = false; }

    // ` name="value"` (or `name='value'`) pairs up to the tag's '>', which is left in place.
    bool attributes(Attributes& a) {
        while (i < n && p[i] == u' ') {
            ++i;
            const qsizetype name_start = i;
            while (i < n && p[i] >= u'a' && p[i] <= u'z') ++i;
            if (i == name_start || !eat(u"=") || i >= n) return false;
            const char16_t quote = p[i];
            if (quote != u'"' && quote != u'\'') return false;
            const qsizetype value_start = ++i;
            while (i < n && p[i] != quote) {
                const char16_t c = p[i];
                if (c < 0x20 || c == u'&' || c == u'<' || c == u'>' || c == u'"' || c == u'\\') return false;
                ++i;
            }
            if (i >= n || a.count == MAX_ATTRIBUTES) return false;
            a.list[a.count++] = {Text(p + name_start, static_cast<std::size_t>(value_start - 2 - name_start)),
                                 Text(p + value_start, static_cast<std::size_t>(i - value_start))};
            ++i;  // the closing quote
        }
        return eat(u">");
    }

    // One property's value as Qt writes them: terms separated by blanks or a comma. A term is a
    // number with an optional unit or '%' (a minus before it allowed), a name, a #rrggbb colour,
    // rgb(…) or rgba(…) of numbers, or a single-quoted name; v starts after the colon's blanks
    // and runs to the ';'. Qt's style parser drops all of an attribute's declarations, the empty
    // mark among them, when one value does not parse (a '#' that is not a colour, "1..2"): every
    // term taken here is one it parses.
    static bool plain_value(Text v) {
        std::size_t k = 0;
        const std::size_t size = v.size();
        auto digit = [&](std::size_t at) { return at < size && v[at] >= u'0' && v[at] <= u'9'; };
        auto letter = [&](std::size_t at) {
            return at < size && ((v[at] >= u'a' && v[at] <= u'z') || (v[at] >= u'A' && v[at] <= u'Z'));
        };
        auto hex = [&](std::size_t at) {
            return digit(at) || (at < size && ((v[at] >= u'a' && v[at] <= u'f') || (v[at] >= u'A' && v[at] <= u'F')));
        };
        while (true) {
            if (k >= size) return false;
            if (v[k] == u'\'') {
                ++k;
                while (k < size && v[k] != u'\'') {
                    const char16_t c = v[k];
                    if (c < 0x20 || c == 0x7F || c == u'"' || c == u'\\' || c == u'{' || c == u'}' || c == u';' ||
                        c == u'&' || c == u'<' || c == u'>')
                        return false;
                    if (is_high(c)) {
                        if (k + 1 >= size || !is_low(v[k + 1])) return false;
                        ++k;
                    } else if (is_low(c)) {
                        return false;
                    }
                    ++k;
                }
                if (k >= size) return false;
                ++k;
            } else if (v[k] == u'#') {
                for (int d = 1; d <= 6; ++d) {
                    if (!hex(k + d)) return false;
                }
                k += 7;
            } else if (digit(k) || v[k] == u'.' || (v[k] == u'-' && (digit(k + 1) || (k + 1 < size && v[k + 1] == u'.')))) {
                if (v[k] == u'-') ++k;
                const std::size_t integer = k;
                while (digit(k)) ++k;
                if (k < size && v[k] == u'.') {
                    ++k;
                    if (!digit(k)) return false;
                    while (digit(k)) ++k;
                } else if (k == integer) {
                    return false;
                }
                if (k < size && v[k] == u'%')
                    ++k;
                else
                    while (letter(k)) ++k;
            } else if (letter(k) || v[k] == u'_' || (v[k] == u'-' && (letter(k + 1) || (k + 1 < size && v[k + 1] == u'_')))) {
                const std::size_t name = k;
                ++k;
                while (letter(k) || digit(k) || (k < size && (v[k] == u'_' || v[k] == u'-'))) ++k;
                if (k < size && v[k] == u'(') {
                    const Text function = v.substr(name, k - name);
                    if (function != u"rgb" && function != u"rgba") return false;
                    ++k;
                    while (digit(k) || (k < size && (v[k] == u'.' || v[k] == u',' || v[k] == u' '))) ++k;
                    if (k >= size || v[k] != u')') return false;
                    ++k;
                }
            } else {
                return false;
            }
            if (k == size) return true;
            // Blanks, or one comma with blanks around it, and another term.
            if (v[k] != u' ' && v[k] != u',') return false;
            while (k < size && v[k] == u' ') ++k;
            if (k < size && v[k] == u',') ++k;
            while (k < size && v[k] == u' ') ++k;
        }
    }

    // A style attribute's value: declarations ` name: value;`, each property allowed for kind.
    // *empty tells whether it marks an empty block.
    static bool style(Text css, Props kind, bool* empty) {
        std::size_t k = 0;
        if (css.empty()) return false;
        while (k < css.size()) {
            while (k < css.size() && css[k] == u' ') ++k;
            const std::size_t name_start = k;
            while (k < css.size() && ((css[k] >= u'a' && css[k] <= u'z') || css[k] == u'-')) ++k;
            const Text name = css.substr(name_start, k - name_start);
            if (name.empty() || k >= css.size() || css[k] != u':' || !allowed_property(name, kind)) return false;
            ++k;
            while (k < css.size() && css[k] == u' ') ++k;
            // The value ends at the first ';' outside quotes.
            const std::size_t value_start = k;
            bool quoted = false;
            while (k < css.size() && (quoted || css[k] != u';')) {
                if (css[k] == u'\'') quoted = !quoted;
                ++k;
            }
            if (k >= css.size()) return false;
            const Text value = css.substr(value_start, k - value_start);
            ++k;  // the ';'
            if (!plain_value(value)) return false;
            if (name == u"-qt-paragraph-type") {
                if (value != u"empty") return false;
                *empty = true;
            }
        }
        return true;
    }

    // Text, references and line breaks up to the next other tag or newline.
    bool text_run() {
        while (i < n) {
            const char16_t c = p[i];
            if (c == u'<') {
                if (!eat(u"<br />")) return true;
                // Qt reads it as a line separator, which toPlainText gives as a newline.
                out += u'\n';
                appended();
            } else if (c == u'&') {
                if (!reference()) return false;
            } else if (c == u'\n') {
                return true;
            } else {
                const qsizetype start = i;
                while (i < n) {
                    const char16_t d = p[i];
                    if (d >= 0x20 && d < 0x7F) {
                        if (d == u'<' || d == u'&' || d == u'>' || d == u'"') break;
                        ++i;
                    } else if (is_high(d)) {
                        if (i + 1 >= n || !is_low(p[i + 1])) return false;
                        i += 2;
                    } else if (is_kept_char(d)) {
                        ++i;
                    } else {
                        break;
                    }
                }
                if (i == start) return false;  // a character Qt would not write
                out.append(reinterpret_cast<const QChar*>(p + start), i - start);
                appended();
            }
        }
        return true;
    }

    // A character reference at '&', as Qt writes and reads them.
    bool reference() {
        char32_t c = 0;
        if (eat(u"&lt;")) {
            c = u'<';
        } else if (eat(u"&gt;")) {
            c = u'>';
        } else if (eat(u"&amp;")) {
            c = u'&';
        } else if (eat(u"&quot;")) {
            c = u'"';
        } else if (at(u"&#")) {
            // Qt's reader takes at most 8 characters between '&' and ';' as a reference.
            const bool hex = at(u"&#x");
            i += hex ? 3 : 2;
            const qsizetype start = i;
            const int max_digits = hex ? 6 : 7;
            while (i < n && i - start < max_digits) {
                const char16_t d = p[i];
                int v;
                if (d >= u'0' && d <= u'9')
                    v = d - u'0';
                else if (hex && d >= u'a' && d <= u'f')
                    v = d - u'a' + 10;
                else if (hex && d >= u'A' && d <= u'F')
                    v = d - u'A' + 10;
                else
                    break;
                c = c * (hex ? 16 : 10) + static_cast<char32_t>(v);
                ++i;
            }
            if (i == start || !eat(u";")) return false;
        } else {
            return false;
        }
        if (!is_kept_char(c)) return false;
        if (c > 0xFFFF) {
            out += QChar(QChar::highSurrogate(c));
            out += QChar(QChar::lowSurrogate(c));
        } else {
            out += QChar(static_cast<char16_t>(c));
        }
        appended();
        return true;
    }

    // <span style="…">text</span>, at "<span ".
    bool span() {
        i += 5;
        Attributes a;
        bool empty = false;
        if (!attributes(a) || a.count != 1 || a.list[0].name != u"style" ||
            !style(a.list[0].value, Props::Char, &empty))
            return false;
        return text_run() && eat(u"</span>");
    }

    // The content of a paragraph or item that is not marked empty, up to its end tag or, in an
    // item, a newline.
    bool inline_content(Text end) {
        while (true) {
            if (!text_run()) return false;
            if (at(end) || at(u"\n")) return true;
            if (!at(u"<span ") || !span()) return false;
        }
    }

    // Block attributes common to <p> and <li>: [align] [dir] style, from index k on.
    static bool block_attributes(const Attributes& a, int k, bool* empty) {
        if (k < a.count && a.list[k].name == u"align") {
            const Text v = a.list[k].value;
            if (v != u"right" && v != u"center" && v != u"justify") return false;
            ++k;
        }
        if (k < a.count && a.list[k].name == u"dir") {
            if (a.list[k].value != u"rtl") return false;
            ++k;
        }
        return k + 1 == a.count && a.list[k].name == u"style" && style(a.list[k].value, Props::Block, empty);
    }

    // <p …>…</p>, at "<p ".
    bool paragraph() {
        i += 2;
        Attributes a;
        bool empty = false;
        if (!attributes(a) || !block_attributes(a, 0, &empty)) return false;
        start_block(empty);
        if (empty) return eat(u"<br /></p>");
        return inline_content(u"</p>") && eat(u"</p>");
    }

    // <li …>…</li>, at "<li ": [style of its characters] [class] block attributes.
    bool item(int depth) {
        i += 3;
        Attributes a;
        bool empty = false;
        if (!attributes(a)) return false;
        int k = 0;
        // Two styles: the first is the item's character format.
        int styles = 0;
        for (int j = 0; j < a.count; ++j) styles += a.list[j].name == u"style";
        if (styles == 2) {
            if (a.list[0].name != u"style" || !style(a.list[0].value, Props::Char, &empty)) return false;
            k = 1;
        }
        if (k < a.count && a.list[k].name == u"class") {
            if (a.list[k].value != u"checked" && a.list[k].value != u"unchecked") return false;
            ++k;
        }
        if (!block_attributes(a, k, &empty)) return false;
        start_block(empty);
        if (empty) {
            if (!eat(u"<br />")) return false;
        } else if (!inline_content(u"</li>")) {
            return false;
        }
        if (at(u"\n<ul ") || at(u"\n<ol ")) {
            ++i;
            if (depth >= MAX_LIST_DEPTH || !list(depth + 1)) return false;
        }
        return eat(u"</li>");
    }

    // <ul …> or <ol …> with its items, at "<ul " or "<ol ".
    bool list(int depth) {
        const bool ordered = at(u"<ol ");
        i += 3;
        Attributes a;
        bool empty = false;
        if (!attributes(a)) return false;
        int k = 0;
        if (a.count == 2 && a.list[0].name == u"type") {
            const Text t = a.list[0].value;
            const bool ok = ordered ? (t == u"a" || t == u"A" || t == u"i" || t == u"I")
                                    : (t == u"circle" || t == u"square");
            if (!ok) return false;
            k = 1;
        }
        if (k + 1 != a.count || a.list[k].name != u"style" || !style(a.list[k].value, Props::List, &empty))
            return false;
        bool first = true;
        do {
            if (!eat(u"\n")) return false;
            if (at(u"<li ")) {
                if (!item(depth)) return false;
            } else if (!first && at(u"<p ")) {
                if (!paragraph()) return false;
            } else {
                return false;
            }
            first = false;
        } while (!eat(ordered ? Text(u"</ol>") : Text(u"</ul>")));
        return true;
    }
};

}  // namespace

std::optional<QString> editor_plain_text(QStringView html) {
    return Reader(html).read();
}

}  // namespace qb
