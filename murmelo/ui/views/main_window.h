#pragma once

#include <QMainWindow>
#include <QSettings>

class QListWidget;
class QStackedWidget;

namespace murmelo::ui {

/// The main window "Murmelo": a sidebar of the four sections and the chosen one beside it. The chosen section is
/// kept in the settings across launches.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    enum class Section { overview, notes, activity, settings };
    static constexpr const char* sectionKey = "section";

    /// The section views, made by the caller; the window takes them.
    struct Sections {
        QWidget* overview = nullptr;
        QWidget* notes = nullptr;
        QWidget* activity = nullptr;
        QWidget* settings = nullptr;
    };

    MainWindow(Sections sections, QSettings& settings, QWidget* parent = nullptr);

    /// "Overview", "Notes", "Activity", "Settings": the title and the stored value.
    static QString title(Section section);
    Section section() const { return section_; }
    void showSection(Section section);
    QListWidget* sidebar() const { return sidebar_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QSettings& settings_;
    QListWidget* sidebar_;
    QStackedWidget* detail_;
    Section section_ = Section::overview;
};

} // namespace murmelo::ui
