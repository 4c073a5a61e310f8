/*
 * Computes where the root window opens within its screen's available area and applies it, then
 * applies it once more at the first exposure if the frame margins have changed. fitted_geometry
 * does the arithmetic alone. fit_to_screen records the preferred size, places the window and
 * installs a FrameWatch, which removes itself after that first exposure.
 */
#include "window_fit.h"

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace window_fit {

namespace {

// The frame's start on one axis: centred in the room, never before its start.
int place(int room_start, int room_length, int frame_length) {
    // A negative surplus is clamped to 0. In a 1920-wide room starting at 0, a 1000-wide frame
    // starts at 460 and a 2500-wide one starts at 0.
    return room_start + std::max(0, (room_length - frame_length) / 2);
}

QRect fitted_on_its_screen(const QWindow& window, QSize preferred) {
    const QScreen* screen = window.screen();
    // Without a screen the window keeps its current geometry.
    if (screen == nullptr) return window.geometry();
    return fitted_geometry(preferred, window.minimumSize(), screen->availableGeometry(), window.frameMargins());
}

// Fits the window again at its first exposure when its frame has changed since.
class FrameWatch : public QObject {
public:
    FrameWatch(QWindow& window, QSize preferred, QMargins frame)
        : QObject(&window), window_(&window), preferred_(preferred), frame_(frame) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::Expose && window_->isExposed()) {
            QWindow* window = window_;
            const QSize preferred = preferred_;
            const bool moved_frame = window->frameMargins() != frame_;
            // Once only: the user moves and sizes the window after this.
            window->removeEventFilter(this);
            deleteLater();
            if (moved_frame) window->setGeometry(fitted_on_its_screen(*window, preferred));
        }
        // Returns false so the window still handles the expose itself.
        return false;
    }

private:
    QPointer<QWindow> window_;
    QSize preferred_;
    QMargins frame_;
};

}  // namespace

QRect fitted_geometry(QSize preferred, QSize minimum, const QRect& available, const QMargins& frame) {
    const int room_width = available.width() - frame.left() - frame.right();
    const int room_height = available.height() - frame.top() - frame.bottom();
    // Example: available 1920x1040 at 0,0, frame margins 1/1/30/1, preferred 1200x800. The room is
    // 1918x1009 and the size stays 1200x800. The 1202x831 frame then starts at 359,104, which puts
    // the window at 360,134.
    const int width = std::max(std::min(preferred.width(), room_width), minimum.width());
    const int height = std::max(std::min(preferred.height(), room_height), minimum.height());
    const int frame_x = place(available.x(), available.width(), width + frame.left() + frame.right());
    const int frame_y = place(available.y(), available.height(), height + frame.top() + frame.bottom());
    return QRect(frame_x + frame.left(), frame_y + frame.top(), width, height);
}

void fit_to_screen(QWindow& window) {
    // The size is captured before the first fit, so the refit starts from the same preferred size
    // and not from a possibly shrunk one.
    const QSize preferred = window.size();
    window.setGeometry(fitted_on_its_screen(window, preferred));
    window.installEventFilter(new FrameWatch(window, preferred, window.frameMargins()));
}

}  // namespace window_fit
