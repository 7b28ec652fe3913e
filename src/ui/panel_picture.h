#pragma once
// The decorative picture of the wizard's left panel: two arrows turning round a package, on a pale sky, with the
// program's name, drawn rather than shipped so that it stays sharp at any scale.

#include <QWidget>

namespace revanto {

class TPanelPicture : public QWidget {
public:
    // Named "Image2", as on the form.
    explicit TPanelPicture(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace revanto
