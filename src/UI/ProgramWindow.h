#pragma once

#include <QWidget>

// The program's window, which holds every screen. Assistive technology is told it is a window: places within it are
// then given from its corner, where a plain widget without a parent would make "within the window" mean the screen.
// Its scroll areas are read as AccessibleScrollArea reads them, the parts of its item views as
// AccessibleItemViewPart reads them.
class ProgramWindow : public QWidget {
    Q_OBJECT

public:
    ProgramWindow();
};
