#pragma once
// A dark colour scheme as a desktop's dark theme hands it to every Qt program: light text on
// dark windows, fields and buttons. The readability tests and the guide's pictures use it.
#include <QColor>
#include <QPalette>

namespace qb::test {

inline QPalette dark_palette() {
    const QColor window("#31363b"), base("#232629"), text("#fcfcfc"), dimmed("#6e7175");
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor("#a1a9b1"));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Light, QColor("#40464c"));
    p.setColor(QPalette::Midlight, QColor("#363b40"));
    p.setColor(QPalette::Mid, QColor("#2b3034"));
    p.setColor(QPalette::Dark, QColor("#1e2124"));
    p.setColor(QPalette::Shadow, QColor("#141618"));
    p.setColor(QPalette::Highlight, QColor("#3daee9"));
    p.setColor(QPalette::HighlightedText, text);
    p.setColor(QPalette::Link, QColor("#1d99f3"));
    p.setColor(QPalette::LinkVisited, QColor("#9b59b6"));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, dimmed);
    return p;
}

}  // namespace qb::test
