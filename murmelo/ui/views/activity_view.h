#pragma once

#include "platform/clipboard.h"
#include "ui/models/activity_model.h"

#include <QWidget>

class QAction;
class QLabel;
class QStackedWidget;
class QTableView;

namespace murmelo::ui {

/// The Activity section: the events table with its level icons, the copy and clear commands (toolbar, context
/// menu, double-click, Ctrl+C), and the empty state.
class ActivityView : public QWidget {
    Q_OBJECT

public:
    ActivityView(ActivityModel& model, Clipboard& clipboard, QWidget* parent = nullptr);

    QTableView* table() const { return table_; }
    QAction* copyAction() const { return copy_; }
    QAction* clearAction() const { return clear_; }
    /// The context menu's titles for the current selection (empty when nothing is chosen).
    QStringList contextMenuTitles() const;
    /// How "Clear All" asks first: a dialog over this view unless a test answers itself.
    void setAsk(Ask ask) { ask_ = std::move(ask); }

private:
    QSet<QUuid> selectedIds() const;
    void copySelection();
    void refreshCommands();

    ActivityModel& model_;
    Clipboard& clipboard_;
    QTableView* table_;
    QStackedWidget* stack_;
    QAction* copy_;
    QAction* clear_;
    Ask ask_;
};

} // namespace murmelo::ui
