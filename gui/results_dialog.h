// The report window: the HTML report of a measurement or file analysis, read-only, with a
// button that closes it and one that saves the report as a PDF file.
#pragma once

#include <QDialog>
#include <QString>

#include <memory>

class Ui_Results_dialog;

class Results_dialog : public QDialog {
    Q_OBJECT

  public:
    Results_dialog(QWidget* parent, QString html);
    ~Results_dialog() override;

    // Public so that the main window and the tests can reach the form and the report.
    std::unique_ptr<Ui_Results_dialog> ui;
    QString html;

  public slots:
    void Ok_Clicked();
    // Prints the report into a PDF file the operator names; a cancelled choice writes nothing.
    void Save_Clicked();
};
