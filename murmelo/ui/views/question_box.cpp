/*
 * Builds and runs the confirmation box for a Question: makeQuestionBox only sets up the box, and
 * askInDialog runs it modally and reads the answer.
 */
#include "ui/views/question_box.h"

#include <QPushButton>

namespace murmelo::ui {

std::unique_ptr<QMessageBox> makeQuestionBox(const Question& question, QWidget* parent) {
    // The title serves as both the window title and the main text; the message goes in the
    // informative text below it.
    auto box = std::make_unique<QMessageBox>(QMessageBox::Warning, question.title, question.title, QMessageBox::Cancel,
                                             parent);
    box->setInformativeText(question.message);
    box->addButton(question.action, QMessageBox::DestructiveRole);
    box->setDefaultButton(QMessageBox::Cancel);
    box->setEscapeButton(QMessageBox::Cancel);
    return box;
}

bool askInDialog(const Question& question, QWidget* parent) {
    std::unique_ptr<QMessageBox> box = makeQuestionBox(question, parent);
    box->exec();
    QAbstractButton* chosen = box->clickedButton();
    // clickedButton can be null when nothing was clicked, and Cancel has no destructive role, so
    // both of these give false.
    return chosen && box->buttonRole(chosen) == QMessageBox::DestructiveRole;
}

} // namespace murmelo::ui
