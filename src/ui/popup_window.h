#pragma once
// The notification of a hidden run (the wizard's component Popup1): a small frameless window that stays on top of
// the others, shaded from lavender at the top to white at the bottom, showing an HTML text whose pictures come from
// the picture container by name. A click on a link in the text is reported with the link's target; the window never
// goes away by itself.

#include <QTextDocument>
#include <QWidget>
#include <functional>
#include <string>
#include <string_view>

namespace revanto {

// The picture container of the wizard (PictureContainer1): the pictures compiled into the program, by name.
// A null image for a name it does not hold.
QImage ContainerPicture(std::string_view name);

class TPopupNotification : public QWidget {
public:
    static constexpr int kWidth = 207;
    static constexpr int kHeight = 150;
    static constexpr int kBorder = 2;
    static constexpr int kTextMargin = 1;
    static constexpr int kShadeSteps = 100;
    static QColor ShadeTop() { return QColor(179, 178, 200); }
    static QColor ShadeBottom() { return QColor(Qt::white); }

    // A hidden top-level window, 207 x 150, without an owner (so that it can show while the wizard is hidden).
    TPopupNotification();

    // Where the window goes in a work area (the desktop without the task bar): its right edge 2 pixels left of the
    // work area's right edge, its bottom edge on the work area's bottom edge, wherever the task bar is.
    static QPoint PlacementIn(const QRect& workArea);

    // The HTML text, drawn with the colour names of the original forms translated; IMG sources name pictures of the
    // container.
    void SetText(const std::string& html);
    const std::string& Text() const { return html_; }

    // Called on the main thread with the target (HREF) of a link clicked in the text.
    std::function<void(const std::string&)> OnAnchorClick;

    // The target of the link under `position` (window coordinates); empty when there is none.
    QString AnchorAt(QPoint position) const;
    // Where the text is drawn: inside the border and the text margins.
    QRect TextRect() const;
    // The colour of the shading at row `y` of the window.
    static QColor ShadeAt(int y);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The text's document: its pictures come from the container, not from files.
    class Document : public QTextDocument {
    public:
        using QTextDocument::QTextDocument;

    protected:
        QVariant loadResource(int type, const QUrl& name) override;
    };

    std::string html_;
    Document document_;
};

}  // namespace revanto
