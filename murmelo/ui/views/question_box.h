#pragma once

#include "ui/models/question.h"

#include <QMessageBox>
#include <memory>

namespace murmelo::ui {

/// The dialog that asks `question`: its action as the destructive button beside Cancel, which is the default
/// (Return) and Escape's answer, so that a slip of the keyboard never goes ahead.
std::unique_ptr<QMessageBox> makeQuestionBox(const Question& question, QWidget* parent);
/// Asks in that dialog, modally over `parent`; true only when the action button was chosen.
bool askInDialog(const Question& question, QWidget* parent);

} // namespace murmelo::ui
