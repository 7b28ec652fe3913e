#pragma once
// Drawing the wizard's HTML fragments with Qt rich text. Work-list lines, labels and grid cells are written with the
// colour names of the original forms ("<FONT COLOR="clRed">...") and may carry the empty tag "<>" that starts a
// line's status tail; both are turned into what Qt's rich text understands before anything is drawn.

#include <QString>
#include <QStyledItemDelegate>
#include <string>
#include <string_view>

class QLabel;
class QTextDocument;
class QWidget;

namespace revanto {

// The colour values of COLOR and BGCOLOR attributes written as Delphi colour names ("clRed", "clNavy"...) replaced by
// HTML colours ("#ff0000", "#000080"); the name is matched without regard to letter case, quoted or not. Names
// that are not Delphi colours, and every other text, stay as they are.
// Example: <FONT COLOR="clGreen">OK</FONT> gives <FONT COLOR="#008000">OK</FONT>.
std::string TranslateDelphiColours(std::string_view html);

// The fragment as Qt draws it: colours translated and every "<>" marker removed (it is an empty tag, invisible in
// the original lists; Qt would show it as text).
QString DisplayHtml(std::string_view html);

// A label that shows an HTML fragment, word-wrapped, links inactive.
QLabel* MakeHtmlLabel(QWidget* parent, const char* objectName, std::string_view html);

// Draws item texts (Qt::DisplayRole) as HTML fragments on a white background, one line per item, vertically centred.
// With `showSelection` false a selected item looks like any other (the work list).
class HtmlItemDelegate : public QStyledItemDelegate {
public:
    HtmlItemDelegate(QObject* parent, int itemHeight, bool showSelection);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The item height given at construction; the width of the whole text, so that a list can scroll sideways.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The target (HREF) of the anchor under `position` (viewport coordinates) in the item drawn in `option.rect`;
    // empty when there is none.
    QString AnchorAt(const QStyleOptionViewItem& option, const QModelIndex& index, QPoint position) const;

private:
    // The item's document laid out as it is drawn, and where its top-left corner goes.
    void Prepare(QTextDocument& document, const QStyleOptionViewItem& option, const QModelIndex& index,
                 QPointF& origin) const;

    const int itemHeight_;
    const bool showSelection_;
};

}  // namespace revanto
