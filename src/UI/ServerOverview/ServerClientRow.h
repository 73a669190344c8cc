#pragma once

#include <QWidget>

class ElidedLabel;
class QLabel;

// One client's row in the overview's list: icon, name, place and method, and live rates while the client is online.
// Rows are kept across refreshes and rewritten in place, so hundreds of clients refresh without building widgets.
// The row's frame comes from the overview's row style sheet (rowRole "listRow", selected).
class ServerClientRow : public QWidget {
    Q_OBJECT

public:
    explicit ServerClientRow(QWidget* parent = nullptr);

    // An empty method hides its line.
    void setClient(const QString& name, const QString& detail, const QString& method, bool online);
    void setSelected(bool selected);
    void setRates(double rxRate, double txRate);
    void applyTheme();

private:
    QColor nameColour() const;

    QLabel* icon;
    ElidedLabel* nameLabel;
    ElidedLabel* detailLabel;
    ElidedLabel* methodLabel;
    QWidget* rates;
    QLabel* rxArrow;
    QLabel* rxValue;
    QLabel* txArrow;
    QLabel* txValue;
    bool online = false;
    bool selected = false;
};
