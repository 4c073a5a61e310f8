// Where the root window opens: at its preferred size when the screen's available
// area holds it, otherwise as large as that area, never below the window's minimum
// size, with its title bar and top-left corner on the screen.
#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWindow;

namespace window_fit {

// The window's own geometry (its frame outside it) for a screen's available area.
// The frame is centred in the area, or put at the area's top-left corner where it
// does not fit.
QRect fitted_geometry(QSize preferred, QSize minimum, const QRect& available, const QMargins& frame);

// Gives `window` its fitted geometry on the screen it is on, with its current size as
// the preferred one, and fits it once more when its frame is first known (some window
// systems tell the frame only once the window is shown).
void fit_to_screen(QWindow& window);

}  // namespace window_fit
