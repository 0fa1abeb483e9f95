/*
 * Shows a report, kept as HTML in `html`, in the dialog's text field. Save prints that same HTML
 * into an A4 PDF at a path the operator picks, and Ok closes the dialog.
 */
#include "results_dialog.h"

#include "operatorprompts.h"
#include "ui_results_dialog.h"

#include <QDir>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPrinter>
#include <QTextDocument>

Results_dialog::Results_dialog(QWidget* parent, QString report)
    : QDialog(parent), ui(std::make_unique<Ui_Results_dialog>()), html(std::move(report)) {
    ui->setupUi(this);
    ui->textEdit_Results->setHtml(html);
    ui->textEdit_Results->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    connect(ui->pushButton_Ok, &QPushButton::clicked, this, &Results_dialog::Ok_Clicked);
    connect(ui->pushButton_Save, &QPushButton::clicked, this, &Results_dialog::Save_Clicked);
}

Results_dialog::~Results_dialog() = default;

void Results_dialog::Ok_Clicked() {
    // Ok closes through reject, so exec() returns Rejected: the dialog never yields an accepted
    // result.
    reject();
}

void Results_dialog::Save_Clicked() {
    const QString fileName = OperatorPrompts::Current().GetSaveFileName(
        this, tr("Save File"), QDir::homePath(), tr("Pdf files (*.pdf)"));
    // An empty name means the choice was cancelled, so nothing is written.
    if (fileName.isEmpty())
        return;
    // Built from the stored HTML, not from the text field, so the PDF does not carry the alignment
    // set on the field.
    QTextDocument document;
    document.setHtml(html);
    QPrinter printer(QPrinter::HighResolution);
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setOutputFileName(fileName);
    printer.setOutputFormat(QPrinter::PdfFormat);
    // In the units of the printer's own page layout (points).
    printer.setPageMargins(QMarginsF(15, 15, 15, 15), printer.pageLayout().units());
    document.print(&printer);
}
