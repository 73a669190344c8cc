#pragma once

// The reference screen of the UI benchmarks: a plain Qt Quick view of a white square (named "square", so a benchmark
// can turn it) on the window's colour.

#include <QFile>
#include <QQuickWidget>
#include <QString>
#include <QUrl>
#include <memory>

namespace BenchPlainQuickView {

// The view's QML file is written into `directory`, which must outlive the view.
inline std::unique_ptr<QQuickWidget> plainQuickView(const QString& directory) {
    const QString path = directory + "/Plain.qml";
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(
        "import QtQuick\nRectangle { color: '#234755'\n"
        "  Rectangle { objectName: 'square'; anchors.centerIn: parent; width: 200; height: 200; color: 'white' }\n"
        "}\n");
    file.close();
    auto view = std::make_unique<QQuickWidget>();
    view->setResizeMode(QQuickWidget::SizeRootObjectToView);
    view->setSource(QUrl::fromLocalFile(path));
    return view;
}

}  // namespace BenchPlainQuickView
