#pragma once

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>

class QAction;
class QListWidget;
class QMenu;
class QStackedWidget;

namespace murmelo::ui {

class NotesView;

/// The main window "Murmelo": a sidebar of the four sections and the chosen one beside it. The chosen section is
/// kept in the settings across launches. Its menus hold the window-wide commands, each made once with its key:
/// Ctrl+N, Ctrl+F, Ctrl+1 to Ctrl+4, Ctrl+comma, Ctrl+Q and F1.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    enum class Section { overview, notes, activity, settings };
    static constexpr const char* sectionKey = "section";

    /// The section views, made by the caller; the window takes them. A NotesView as `notes` lends the window its
    /// "New Note" command and its search field.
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

    /// Whether a tray icon can bring the window back. Without one (the desktop has no tray, or "Show in system
    /// tray" is off) closing the window minimises it to the taskbar rather than hiding it, so that Murmelo never
    /// runs out of reach.
    void setTrayIconShown(bool shown) { trayIconShown_ = shown; }
    bool trayIconShown() const { return trayIconShown_; }
    /// Shows the window in front with the keyboard, as it was before it was hidden or minimised.
    void bringForward();
    /// `fitWindowInto` (below) for this window; done on its first show with the screen it shows on.
    void fitInto(const QRect& available);

    /// The version and the README's path (empty when it is not installed) for the About box.
    void setAbout(const QString& version, const QString& readme);
    /// The About box while it is open.
    QMessageBox* aboutBox() const { return aboutBox_; }

    /// The window-wide commands. The window carries out the ones about itself; the application connects the
    /// settings window's and quitting.
    QAction* sectionAction(Section section) const { return sectionActions_[static_cast<int>(section)]; }
    QAction* findAction() const { return find_; }
    QAction* settingsWindowAction() const { return settingsWindow_; }
    QAction* quitAction() const { return quit_; }
    QAction* aboutAction() const { return about_; }
    /// The Help menu, where the application adds what only it knows of (checking for updates).
    QMenu* helpMenu() const { return help_; }

    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QAction* command(const QString& text, const QKeySequence& key);
    void showAbout();

    QSettings& settings_;
    QListWidget* sidebar_;
    QStackedWidget* detail_;
    NotesView* notes_;
    Section section_ = Section::overview;
    bool trayIconShown_ = true;
    bool fitted_ = false;
    QAction* sectionActions_[4] = {};
    QAction* find_;
    QAction* settingsWindow_;
    QAction* quit_;
    QAction* about_;
    QMenu* help_;
    QString version_;
    QString readme_;
    QPointer<QMessageBox> aboutBox_;
};

/// Fits the top-level `window` into `available`, a screen's available area: no larger than it, its minimum size
/// included (a window larger than the screen cannot be moved or resized whole), and moved inside when it was
/// placed outside.
void fitWindowInto(QWidget& window, const QRect& available);

} // namespace murmelo::ui
