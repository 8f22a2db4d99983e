#pragma once

// The UPS's reply line, gathered byte by byte into a buffer of fixed length.

#include <QByteArray>
#include <QtGlobal>

// The line the UPS is sending, gathered as it arrives. Nothing acts on it; it is kept so a
// reply can be looked at in a debugger or a later feature. Its length is fixed and a byte that
// would land beyond the end is dropped, so no input can write outside it.
class ReplyLine {
public:
    static constexpr int FirstLength = 42;
    static constexpr int NextLength = 35;

    ReplyLine() { reset(); }

    // Empty line of the first length, as when the window is created.
    void reset();
    // Keeps printable bytes other than '!', '$', '*' and '@'; drops the rest.
    void store(char byte);
    // An announcement that ended in LF completes the line: start a fresh, shorter one.
    void completeLine();

    const QByteArray& RxBuffer() const { return buffer_; }
    quint8 RxCount() const { return count_; }

private:
    QByteArray buffer_;
    quint8 count_ = 0;
};
