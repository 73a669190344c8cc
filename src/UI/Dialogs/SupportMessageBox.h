#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

// A support dialog's outcome told in the support dialogs' own look (their surface, text and accent in both
// themes), not in the desktop's message box: a heading, the text (selectable, so a path can be copied) and OK.
class SupportMessageBox : public QDialog {
    Q_OBJECT

public:
    SupportMessageBox(const QString& title, const QString& text, QWidget* parent = nullptr);

    QString text() const;

private slots:
    void applyCurrentTheme();

private:
    QLabel* heading = nullptr;
    QLabel* message = nullptr;
    QPushButton* okButton = nullptr;
};
