#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <optional>
#include <utility>
#include <vector>

namespace QuillmereTest {

// Records what reaches Qt's message output while it lives, from any thread.
class QtMessageRecord {
public:
    QtMessageRecord() : previous(qInstallMessageHandler(record)) { current = this; }
    ~QtMessageRecord() {
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    QtMessageRecord(const QtMessageRecord&) = delete;
    QtMessageRecord& operator=(const QtMessageRecord&) = delete;

    // The type of the one message that holds the text; nothing when none or more than one does.
    std::optional<QtMsgType> typeOf(const QString& text) const {
        const QMutexLocker locker(&mutex);
        std::optional<QtMsgType> found;
        for (const auto& [type, message] : messages) {
            if (!message.contains(text)) continue;
            if (found) return std::nullopt;
            found = type;
        }
        return found;
    }
    QStringList texts() const {
        const QMutexLocker locker(&mutex);
        QStringList all;
        for (const auto& message : messages) all << message.second;
        return all;
    }

private:
    static void record(QtMsgType type, const QMessageLogContext&, const QString& message) {
        const QMutexLocker locker(&current->mutex);
        current->messages.emplace_back(type, message);
    }

    static inline QtMessageRecord* current = nullptr;
    QtMessageHandler previous;
    mutable QMutex mutex;
    std::vector<std::pair<QtMsgType, QString>> messages;
};

}  // namespace QuillmereTest
