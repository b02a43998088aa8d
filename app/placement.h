#pragma once
// Where a window with a saved position goes on the screens there are now. A note saved on a
// monitor since unplugged, or on a larger screen, would otherwise reopen partly or wholly
// where nothing shows it.

#include <QList>
#include <QMargins>
#include <QRect>

class QWidget;

namespace qb {

// frame itself when the screens' available areas cover it whole. Otherwise frame put on the
// screen it overlaps most (the first of screens when it overlaps none): made no larger than
// that screen's available area and moved the least distance that brings it wholly inside.
// No screens: frame unchanged.
QRect fit_on_screens(const QRect& frame, const QList<QRect>& screens);

// Room kept for a window's frame while the window system has not told it: a title bar and
// borders somewhat larger than usual ones.
inline constexpr QMargins UNKNOWN_FRAME{8, 40, 8, 8};

// fit_on_screens for a top-level window's frame, over the available areas of the screens there
// are, the primary one first; a frame not known yet counts as UNKNOWN_FRAME around the window.
// Called when its geometry was restored, before it is shown, and again once the window system
// has told the size of its frame.
void keep_on_screens(QWidget* window);

}  // namespace qb
