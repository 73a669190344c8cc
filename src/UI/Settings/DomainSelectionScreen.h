#pragma once

#include <QList>
#include <QWidget>

#include "Signalling/DomainRule.h"

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTableWidget;

// The website rules editor: a default for all websites and a list of exceptions. It edits the list it is
// given and hands it back on Save; storing and sending are the host's.
class DomainSelectionScreen : public QWidget {
    Q_OBJECT

public:
    explicit DomainSelectionScreen(QWidget* parent = nullptr);
    ~DomainSelectionScreen() override;

    void setRules(const QList<DomainRule>& newRules);
    void setAllowAllByDefault(bool allowAll);
    QList<DomainRule> rules() const { return ruleList; }
    bool allowAllByDefault() const { return allowAll; }
    void applyTheme();
    void refreshTable();

signals:
    void saveRequested(QList<DomainRule> rules, bool allowAll);
    void cancelRequested();

private slots:
    void onAddDomainClicked();
    void onRemoveSelectedClicked();
    void onSaveClicked();
    void onCancelClicked();
    void onDefaultPolicyChanged();
    void onRuleSelectionChanged();
    void onDomainEdited(int row, int column);
    void onRuleToggled(int row, int column);

private:
    void setupUI();
    QWidget* makeActiveCell(int row);
    void showRuleTypeCell(int row);
    // An address the list may take, or the reason it may not (empty when it may).
    QString refusalFor(const QString& address, int ignoredRow) const;

    QList<DomainRule> ruleList;
    bool allowAll = true;
    // The theme's check box sheet, given to each row's box as the table is rebuilt.
    QString checkBoxSheet;

    QWidget* container = nullptr;
    QLabel* titleLabel = nullptr;
    QRadioButton* allowAllButton = nullptr;
    QRadioButton* blockAllButton = nullptr;
    QButtonGroup* policyGroup = nullptr;
    QTableWidget* rulesTable = nullptr;
    QLineEdit* addressInput = nullptr;
    QPushButton* addButton = nullptr;
    QPushButton* removeButton = nullptr;
    QPushButton* saveButton = nullptr;
    QPushButton* cancelButton = nullptr;
};
