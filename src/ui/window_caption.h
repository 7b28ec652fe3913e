#pragma once
// Window captions exactly as given. Qt gives a window whose title is empty the application's name as its title on
// X11, so a message box with an empty caption (the restart message, an error) would read "KvUpdate"; and it appends
// the application's display name to every other title. A window whose caption is set here shows exactly its own
// caption in the window system, an empty one included, however often it is shown or its caption changes.

#include <QString>

class QWidget;

namespace revanto {

// Sets the window's title to `caption` and from then on writes it, exactly, as the window's name for the window
// system (_NET_WM_NAME on X11) whenever the window is shown or its title changes. On a platform without window
// names (offscreen) only the widget's title is set.
void SetExactCaption(QWidget& window, const QString& caption);

}  // namespace revanto
