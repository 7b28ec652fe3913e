#include "ui/window_caption.h"

#include <xcb/xcb.h>

#include <QEvent>
#include <QGuiApplication>
#include <QVariant>
#include <QWidget>
#include <cstdlib>
#include <cstring>

namespace revanto {

namespace {

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

// Writes the window's title as its _NET_WM_NAME (UTF-8), over the one Qt wrote. WM_NAME, the older name, Qt
// already writes as the title stands.
void WriteWindowName(QWidget& window) {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // The interface exists whenever Qt was built with X11 support; only the xcb platform has a connection.
    if (x11 == nullptr || QGuiApplication::platformName() != QLatin1String("xcb") || !window.isWindow() ||
        !window.testAttribute(Qt::WA_WState_Created)) {
        return;
    }
    xcb_connection_t* connection = x11->connection();
    if (connection == nullptr) {
        return;
    }
    const xcb_atom_t name = Atom(connection, "_NET_WM_NAME");
    const xcb_atom_t utf8 = Atom(connection, "UTF8_STRING");
    if (name == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) {
        return;
    }
    const QByteArray text = window.windowTitle().toUtf8();
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window.winId()), name, utf8, 8,
                        static_cast<uint32_t>(text.size()), text.constData());
    xcb_flush(connection);
}

// Rewrites the name after Qt: on Show the native window exists and is not mapped yet, so the window manager
// reads the right name from the start; WindowTitleChange comes after Qt has written its own.
class ExactCaption : public QObject {
public:
    explicit ExactCaption(QWidget& window) : QObject(&window), window_(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window_ && (event->type() == QEvent::Show || event->type() == QEvent::WindowTitleChange)) {
            WriteWindowName(window_);
        }
        return false;
    }

private:
    QWidget& window_;
};

}  // namespace

void SetExactCaption(QWidget& window, const QString& caption) {
    static const char* const kMarked = "revantoExactCaption";
    if (!window.property(kMarked).toBool()) {
        window.setProperty(kMarked, true);
        window.installEventFilter(new ExactCaption(window));
    }
    window.setWindowTitle(caption);
}

}  // namespace revanto
